// Stand-in page until the real pages are built: shows the last event it heard.
const bridge = window.__quilnex;
const status = document.getElementById("status");
if (bridge) {
  bridge.receive = (name) => { status.textContent = name; };
  if (bridge.config.label === "dashboard") {
    bridge.post({ kind: "command", name: "get_settings", args: {} })
      .then(() => { status.textContent = "Quilnex " + bridge.config.version; })
      .catch((e) => { status.textContent = String(e); });
  }
}
