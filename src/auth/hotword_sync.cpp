// Hotword synchronisation with the backend's hotword function: the locally changed
// entries are pushed, then the backend's entries are pulled and merged without
// overriding an entry that is still waiting to be pushed.
#include <map>
#include <set>

#include "api/quilnex/client.h"
#include "auth/backend_request.h"
#include "auth/flows.h"
#include "logging/logging.h"
#include "settings/hotword_ops.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/utf.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;
constexpr std::size_t kLoggedBodyBytes = 200;

// What a pulled entry may hold. A term is a word or a phrase; identifiers and times are
// short texts. An entry past these is skipped whole (a cut id would be another entry), so
// that no pull can grow the settings file beyond what its reader takes.
constexpr std::size_t kLongestPulledTermChars = 200;
constexpr std::size_t kLongestPulledIdBytes = 128;
constexpr std::size_t kLongestPulledTimeBytes = 64;
constexpr std::size_t kMostPulledScenes = 16;

namespace json = util::json;

// The backend address as the hotword function needs it: emptiness is judged before
// normalising, so an address of blanks and slashes becomes "https://".
std::string hotword_base(std::string_view configured) {
  std::string base = normalize_base_url(configured);
  return base.empty() ? std::string("https://") : base;
}

util::http::Request hotword_request(std::string method, std::string url, std::string_view token,
                                    const HotwordSyncOptions& options) {
  util::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  r.connect_timeout = options.connect_timeout;
  r.total_timeout = options.total_timeout;
  return r;
}

template <class E>
std::optional<E> read_name(const json::Value* v, E (*reader)(const json::Value&)) {
  if (!v || !v->is_string()) return std::nullopt;
  auto read = json::read_value<E>(*v, reader);
  if (!read) return std::nullopt;
  return *read;
}

// One element of the pull answer, or nothing when it has no text `id` and `term` or holds
// more than an entry may.
std::optional<settings::Hotword> pulled_entry(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  const json::Value* id = e.find("id");
  const json::Value* term = e.find("term");
  if (!id || !id->is_string() || !term || !term->is_string()) return std::nullopt;
  if (id->as_string().size() > kLongestPulledIdBytes ||
      util::utf8_char_count(term->as_string()) > kLongestPulledTermChars) {
    return std::nullopt;
  }
  for (const char* key : {"created_at", "updated_at"}) {
    const json::Value* t = e.find(key);
    if (t && t->is_string() && t->as_string().size() > kLongestPulledTimeBytes) return std::nullopt;
  }
  if (const json::Value* scenes = e.find("scenes");
      scenes && scenes->is_array() && scenes->as_array().size() > kMostPulledScenes) {
    return std::nullopt;
  }
  settings::Hotword h;
  h.id = id->as_string();
  h.term = term->as_string();
  h.category = read_name(e.find("category"), settings::hotword_category_from_json).value_or(settings::HotwordCategory::Other);
  if (const json::Value* scenes = e.find("scenes"); scenes && scenes->is_array()) {
    h.scenes.clear();
    for (const json::Value& s : scenes->as_array()) {
      if (auto scene = read_name(&s, settings::hotword_scene_from_json)) h.scenes.push_back(*scene);
    }
  } else {
    h.scenes = {settings::HotwordScene::General};
  }
  const json::Value* enabled = e.find("enabled");
  h.enabled = enabled && enabled->is_bool() ? enabled->as_bool() : true;
  const json::Value* updated = e.find("updated_at");
  h.updated_at = updated && updated->is_string() ? updated->as_string() : std::string();
  const json::Value* created = e.find("created_at");
  h.created_at = created && created->is_string() ? created->as_string() : std::string();
  h.needs_sync = false;
  return h;
}

// The new entries that found the list full: how many, and the oldest `updated_at` among them.
struct Refused {
  std::size_t count = 0;
  std::optional<std::string> oldest;
};

// Merges the pulled entries. An entry that is not in the list but was when an earlier pull
// ended (`listed`) was deleted by the user and stays deleted.
Refused merge(std::vector<settings::Hotword>& list, const json::Array& pulled, const std::set<std::string>& listed) {
  Refused refused;
  for (const json::Value& e : pulled) {
    std::optional<settings::Hotword> in = pulled_entry(e);
    if (!in) continue;
    auto it = std::find_if(list.begin(), list.end(), [&](const settings::Hotword& h) { return h.id == in->id; });
    if (it == list.end()) {
      if (listed.count(in->id)) continue;
      // The list holds no more entries than the dashboard lets the user add.
      if (list.size() >= settings::kMaxHotwords) {
        ++refused.count;
        if (!refused.oldest || in->updated_at < *refused.oldest) refused.oldest = in->updated_at;
        continue;
      }
      list.push_back(std::move(*in));
    } else if (!it->needs_sync) {
      it->term = std::move(in->term);
      it->category = in->category;
      it->scenes = std::move(in->scenes);
      it->enabled = in->enabled;
      it->updated_at = std::move(in->updated_at);
    }
  }
  return refused;
}

}  // namespace

util::Result<settings::HotwordSyncResult, std::string> sync_hotwords(AuthManager& auth, AccountHost& host,
                                                                     const HotwordSyncOptions& options) {
  settings::HotwordSyncResult result;
  if (!auth.is_logged_in()) return result;
  if (auth.supabase_url().empty()) return util::unexpected(std::string("Supabase URL 未配置"));
  const std::string address = hotword_base(auth.supabase_url()) + "/functions/v1/hotwords";
  auto token = auth.get_valid_access_token();
  if (!token) return util::unexpected(token.error().to_string());

  // Snapshot of the pending entries: id -> the updated_at values that were sent.
  std::vector<settings::Hotword> pending;
  {
    auto s = host.settings().lock();
    for (const settings::Hotword& h : s->user_hotwords) {
      if (h.needs_sync) pending.push_back(h);
    }
  }
  result.pushed = pending.size();

  if (!pending.empty()) {
    json::Value body = json::Value::array();
    for (const settings::Hotword& h : pending) body.push_back(settings::hotword_to_cloud_json(h));
    util::http::Request request = hotword_request("POST", address, *token, options);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::write(body, json::WriteOptions{.sort_keys = true});
    // Only the status of an accepted push counts: the exchange ends with its headers and
    // its body is never read. A refused push's body is kept for the log, up to the bound of
    // a failed answer; one that cannot be read to its end is logged as none, and the pull
    // goes on.
    request.read_accepted_body = false;
    std::string refused_body;
    auto answer = util::http::perform(request, [&](const util::http::Response& head, std::string_view piece) {
      if (!accepted(head.status)) refused_body.append(piece);
      return true;
    });
    if (!answer) return util::unexpected("热词推送失败: " + answer.error().message);
    if (answer->body_cut) refused_body.clear();
    if (accepted(answer->status)) {
      std::map<std::string, std::set<std::string>> sent;
      for (const settings::Hotword& h : pending) sent[h.id].insert(h.updated_at);
      auto s = host.settings().lock();
      for (settings::Hotword& h : s->user_hotwords) {
        // An entry edited while the push was under way has a newer updated_at: its new
        // content has not been sent, so it stays marked.
        auto it = sent.find(h.id);
        if (it != sent.end() && it->second.count(h.updated_at)) h.needs_sync = false;
      }
      (void)settings::store_settings(*s);
      logging::info(kTarget, "[Hotword] 推送 {} 条到云端", result.pushed);
    } else {
      logging::warn(kTarget, "[Hotword] 推送失败 HTTP {}: {}", status_text(answer->status),
                    util::utf8_prefix(api::quilnex::quote_error_body(refused_body, {*token}), kLoggedBodyBytes));
    }
  }

  // After a sign-in or restore the whole list is pulled; afterwards only what changed
  // since the newest entry that is in step with the backend, but from before the oldest
  // entry an earlier pull had to refuse (with none older in step, the whole list).
  const bool full_pull = auth.full_hotword_pull_requested();
  AuthManager::HotwordPulls pulls = full_pull ? AuthManager::HotwordPulls{} : auth.hotword_pulls();
  const std::optional<std::string>& limit = pulls.since_limit;
  std::optional<std::string> since;
  if (!full_pull) {
    auto s = host.settings().lock();
    for (const settings::Hotword& h : s->user_hotwords) {
      if (h.needs_sync || (limit && h.updated_at >= *limit)) continue;
      if (!since || h.updated_at > *since) since = h.updated_at;
    }
  }
  std::string pull_url = address;
  if (since) pull_url += "?since=" + util::http::url_encode(*since);
  util::http::Request request = hotword_request("GET", pull_url, *token, options);
  request.headers.push_back({"Accept", "application/json"});
  auto answer = util::http::perform(request);
  if (!answer) return util::unexpected("热词拉取失败: " + answer.error().message);
  if (!accepted(answer->status)) {
    logging::warn(kTarget, "[Hotword] 拉取失败 HTTP {}", status_text(answer->status));
    return result;
  }
  auto parsed = json::parse(answer->body);
  if (!parsed || !parsed->is_array()) return result;
  if (full_pull) auth.full_hotword_pull_done();
  const json::Array& pulled = parsed->as_array();
  {
    auto s = host.settings().lock();
    if (!pulled.empty()) {
      Refused refused = merge(s->user_hotwords, pulled, pulls.listed);
      if (refused.count > 0) {
        logging::warn(kTarget, "[Hotword] 最多支持 {} 个热词: {} pulled entries not added", settings::kMaxHotwords,
                      refused.count);
      }
      // A pull from a `since` past the refused entries would never offer them again.
      pulls.since_limit = std::move(refused.oldest);
      (void)settings::store_settings(*s);
      logging::info(kTarget, "[Hotword] 拉取 {} 条", pulled.size());
    } else {
      pulls.since_limit.reset();
    }
    for (const settings::Hotword& h : s->user_hotwords) pulls.listed.insert(h.id);
  }
  auth.set_hotword_pulls(std::move(pulls));
  result.pulled = pulled.size();
  return result;
}

}  // namespace quilnex::auth
