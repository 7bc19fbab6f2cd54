/*
 * Plays the account backend for tests: sign-up, password and refresh-token sign-in, hotwords,
 * feedback uploads and a small sign-in web page. Each request goes through State::route, which
 * first offers it to the test's script and then serves it from maps of users and tokens. Sessions
 * come from State::issue, which enters both tokens in the maps, and later requests are matched by
 * looking the token up there. One mutex guards the State; its helpers expect the caller to hold
 * it, while the public methods take it themselves.
 */
#include "servers/backend_server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "util/json.h"
#include "util/percent.h"

namespace quilnex::testing {

namespace json = util::json;

namespace {

// Encodes three bytes into four characters and leaves out the padding. One byte left over gives
// two characters and two give three: "M" (0x4D) becomes 0x4D0000, whose top six-bit groups are 19
// and 16, so "TQ".
std::string base64url(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += abc[n & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
  }
  return out;
}

// Maps the two URL characters back to the standard alphabet and pads to a multiple of four, so "M"
// goes from "TQ" to "TQ==".
std::string base64(std::string_view bytes) {
  std::string out = base64url(bytes);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Without a '?', find gives npos and substr keeps the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::string form_decode(std::string_view s) { return *util::percent_decode(s, {.plus_as_space = true}); }

// The decoded pairs of a query or form body.
std::map<std::string, std::string> form_fields(std::string_view s) {
  // The text is split before it is decoded, so an encoded '&' stays inside its value:
  // "a=1&&b=x%26y" gives a = "1" and b = "x&y", the empty piece being skipped. When a name
  // repeats, the last one wins.
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    std::size_t amp = s.find('&');
    std::string_view piece = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    // Only the first '=' divides, so "t=a=b" gives t the value "a=b"; a piece without '=' is a
    // name with an empty value.
    out[form_decode(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
  }
  return out;
}

std::map<std::string, std::string> query_of(std::string_view target) {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::map<std::string, std::string>{} : form_fields(target.substr(q + 1));
}

// Single quotes pass unchanged, so the result fits element text and double-quoted attributes only.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The status goes out twice, as the HTTP status and as "code" in the body.
Reply error_json(int status, std::string_view code, std::string_view msg) {
  json::Value v = json::Value::object();
  v.set("code", status);
  v.set("error_code", code);
  v.set("msg", msg);
  return Reply::json(status, json::write(v));
}

}  // namespace

// Ends in a slash so that what follows the prefix is the object's path within the bucket.
constexpr std::string_view kFeedbackImages = "/storage/v1/object/feedback-images/";

// Everything the routes and the test's own calls share. Tokens lead to user ids rather than to
// User objects, so each lookup ends in `users`, from which no entry is ever removed.
struct BackendServer::State {
  struct User {
    std::string id;
    std::string email;
    std::string password;
    std::optional<std::string> full_name;
    // Items are kept as the client sent them, fields unknown here included.
    json::Value hotwords = json::Value::array();
  };
  struct Refresh {
    std::string user_id;
    // A spent token stays in the map with this set, which lets a second use be told apart from an
    // unknown token.
    bool used = false;
  };

  mutable std::mutex mu;
  std::map<std::string, User> users;                // by id
  std::map<std::string, std::string> access;        // access token -> user id
  std::map<std::string, Refresh> refresh;           // refresh token -> owner
  std::int64_t expires_in = 3600;
  bool confirm_email = false;
  Script script;
  FeedbackScript feedback;
  // Counts failed uploads too, unlike `uploads`, which holds only the stored ones.
  int uploads_seen = 0;
  std::vector<FeedbackUpload> uploads;
  std::vector<std::string> submissions;
  // Numbers both users and sessions: after a sign-up as user-1 whose session takes 2, the next
  // user is user-3.
  std::atomic<std::uint64_t> counter{0};
  std::mt19937_64 random{std::random_device{}()};

  // Compares the address exactly, case included. The pointer stays good when users are added,
  // because std::map does not move its entries, but use it only while `mu` is held.
  User* user_by_email(const std::string& email) {
    for (auto& [id, u] : users) {
      if (u.email == email) return &u;
    }
    return nullptr;
  }

  static json::Value user_json(const User& u) {
    json::Value v = json::Value::object();
    v.set("id", u.id);
    v.set("aud", "authenticated");
    v.set("role", "authenticated");
    v.set("email", u.email);
    json::Value meta = json::Value::object();
    // Without a name, user_metadata is still sent, as an empty object.
    if (u.full_name) meta.set("full_name", *u.full_name);
    v.set("user_metadata", std::move(meta));
    return v;
  }

  // Under `mu`.
  Session issue(const User& u) {
    const std::uint64_t n = ++counter;
    json::Value header = json::Value::object();
    header.set("alg", "HS256");
    header.set("typ", "JWT");
    json::Value claims = json::Value::object();
    claims.set("sub", u.id);
    claims.set("email", u.email);
    // The counter makes the claims of each session differ, so two sign-ins of one user never share
    // an access token.
    claims.set("session", static_cast<std::uint64_t>(n));
    json::Value meta = json::Value::object();
    if (u.full_name) meta.set("full_name", *u.full_name);
    claims.set("user_metadata", std::move(meta));
    Session s;
    // Shaped like a JWT, but the third part is random text, not computed from the first two. A
    // token is accepted because the whole string is found in `access`.
    s.access_token = base64url(json::write(header)) + "." + base64url(json::write(claims)) + "." +
                     base64url("sig-" + std::to_string(random()));
    s.refresh_token = "rt-" + std::to_string(n) + "-" + std::to_string(random() % 1000000007);
    // Only told to the client: the server keeps no issue time, so a token goes on working after
    // this many seconds.
    s.expires_in = expires_in;
    s.user_id = u.id;
    // Entries are added and none replaced, so a user's earlier sessions stay valid beside the new
    // one.
    access[s.access_token] = u.id;
    refresh[s.refresh_token] = Refresh{u.id, false};
    return s;
  }

  // Under `mu`.
  json::Value session_json(const Session& s) {
    json::Value v = json::Value::object();
    v.set("access_token", s.access_token);
    v.set("token_type", "bearer");
    v.set("expires_in", s.expires_in);
    v.set("refresh_token", s.refresh_token);
    v.set("user", user_json(users.at(s.user_id)));
    return v;
  }

  // The user of the request's bearer token, under `mu`.
  User* bearer_user(const RecordedRequest& r) {
    // The prefix is matched with its exact case and is seven characters long, hence the substr(7)
    // below.
    auto auth = r.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return nullptr;
    auto it = access.find(auth->substr(7));
    if (it == access.end()) return nullptr;
    auto u = users.find(it->second);
    return u == users.end() ? nullptr : &u->second;
  }

  // The CORS headers of an answer to the page's origin.
  static std::vector<std::pair<std::string, std::string>> cors(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> h;
    if (auto origin = r.header("Origin")) {
      // The caller's own origin is echoed, so the answer differs by origin and Vary keeps a cache
      // from giving it to another one.
      h.emplace_back("Access-Control-Allow-Origin", *origin);
      h.emplace_back("Vary", "Origin");
    }
    return h;
  }

  // Under `mu`.
  Reply feedback_route(const RecordedRequest& r, const std::string& path) {
    // These go on every answer below, errors included, since a browser hides a cross-origin answer
    // without them from the page.
    auto headers = cors(r);
    // Must come before the token check: a browser sends its preflight without the Authorization
    // header.
    if (r.method == "OPTIONS") {
      headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
      headers.emplace_back("Access-Control-Allow-Headers", "authorization, content-type");
      headers.emplace_back("Access-Control-Max-Age", "600");
      return Reply::with_body(204, "text/plain", "", headers);
    }
    if (r.method != "POST") return Reply::with_body(405, "application/json", R"({"error":"method not allowed"})", headers);
    if (!bearer_user(r)) {
      return Reply::with_body(401, "application/json", R"({"statusCode":"403","error":"Unauthorized","message":"invalid token"})", headers);
    }
    if (path.starts_with(kFeedbackImages)) {
      const std::string object = path.substr(kFeedbackImages.size());
      // Uploads are counted from 1. With fail_upload_at = 2 the first is stored, the second gets
      // the 500 and leaves no record, and the third is stored again.
      if (++uploads_seen == feedback.fail_upload_at) {
        return Reply::with_body(500, "application/json", R"({"statusCode":"500","error":"Internal","message":"storage failed"})", headers);
      }
      FeedbackUpload up{object, r.header("Content-Type").value_or(""), r.header("Authorization").value_or(""), {}, r.body};
      for (const auto& [name, value] : r.headers) up.header_names.push_back(name);
      uploads.push_back(std::move(up));
      json::Value v = json::Value::object();
      v.set("Key", "feedback-images/" + object);
      // Numbered after the push, so the first stored upload is obj-1.
      v.set("Id", "obj-" + std::to_string(uploads.size()));
      return Reply::with_body(200, "application/json", json::write(v), headers);
    }
    // Recorded before the scripted reply is chosen, so submissions answered with a failure are
    // listed too.
    submissions.push_back(r.body);
    Reply reply;
    // SuccessFalse and NotJson both come with status 200, so a client finds these failures only by
    // reading the body.
    switch (feedback.reply) {
      case FeedbackScript::Reply::Ok:
        reply = Reply::with_body(200, "application/json",
                                 R"({"success":true,"data":{"id":"fb-)" + std::to_string(submissions.size()) + R"("}})", headers);
        break;
      case FeedbackScript::Reply::Status500:
        reply = Reply::with_body(500, "application/json", R"({"success":false,"error":"Internal error"})", headers);
        break;
      case FeedbackScript::Reply::SuccessFalse:
        reply = Reply::with_body(200, "application/json", R"({"success":false,"error":"Feedback rejected by the server"})", headers);
        break;
      case FeedbackScript::Reply::NotJson:
        reply = Reply::with_body(200, "text/html", "<html>Bad gateway</html>", headers);
        break;
    }
    // The delay travels with the reply instead of being slept here, where `mu` is held and a sleep
    // would block the other routes.
    if (!reply.pieces.empty()) reply.pieces.front().delay_before = feedback.delay;
    return reply;
  }

  // Under `mu`: the feedback script and recordings over HTTP.
  Reply feedback_control(const RecordedRequest& r) {
    if (r.method == "POST") {
      auto body = json::parse(r.body);
      if (!body || !body->is_object()) return Reply::json(400, R"({"error":"expected an object"})");
      // Starts from the defaults, so a field left out or of the wrong type goes back to its
      // default instead of keeping the last script's value.
      FeedbackScript next;
      if (const json::Value* n = body->find("fail_upload_at"); n && n->is_number()) next.fail_upload_at = static_cast<int>(n->as_double());
      if (const json::Value* d = body->find("delay_ms"); d && d->is_number()) {
        next.delay = std::chrono::milliseconds(static_cast<long>(d->as_double()));
      }
      if (const json::Value* m = body->find("reply"); m && m->is_string()) {
        const std::string& mode = m->as_string();
        if (mode == "status_500") next.reply = FeedbackScript::Reply::Status500;
        else if (mode == "success_false") next.reply = FeedbackScript::Reply::SuccessFalse;
        else if (mode == "not_json") next.reply = FeedbackScript::Reply::NotJson;
        else if (mode != "ok") return Reply::json(400, R"({"error":"unknown reply"})");
      }
      // Reached only when the whole body was accepted; an unknown reply returns above and leaves
      // the old script and recordings in place.
      set_feedback(next);
      return Reply::json(200, R"({"ok":true})");
    }
    // Any method other than POST reads the recordings, without clearing them.
    json::Value out = json::Value::object();
    json::Value ups = json::Value::array();
    for (const FeedbackUpload& u : uploads) {
      json::Value v = json::Value::object();
      v.set("path", u.path);
      v.set("content_type", u.content_type);
      v.set("authorization", u.authorization);
      json::Value names = json::Value::array();
      for (const std::string& n : u.header_names) names.push_back(json::Value(n));
      v.set("header_names", std::move(names));
      v.set("size", static_cast<std::uint64_t>(u.body.size()));
      // Uploaded bytes need not be valid text, so they travel through JSON as base64; "size" is
      // the length before encoding.
      v.set("body_base64", base64(u.body));
      ups.push_back(std::move(v));
    }
    out.set("uploads", std::move(ups));
    json::Value subs = json::Value::array();
    for (const std::string& b : submissions) subs.push_back(json::Value(b));
    out.set("submissions", std::move(subs));
    return Reply::json(200, json::write(out));
  }

  // Under `mu`.
  void set_feedback(FeedbackScript s) {
    feedback = s;
    // The count restarts with the recordings, so fail_upload_at is relative to the moment its
    // script was set.
    uploads_seen = 0;
    uploads.clear();
    submissions.clear();
  }

  Reply route(const RecordedRequest& r) {
    Script s;
    {
      std::lock_guard lock(mu);
      // The script is copied and then called without the lock, so it may itself call
      // issue_session() or add_user(), which take `mu`.
      s = script;
    }
    if (s) {
      // An empty result passes the request on to the ordinary routes below.
      if (std::optional<Reply> scripted = s(r)) return std::move(*scripted);
    }
    const std::string path = path_of(r.target);
    const auto query = query_of(r.target);
    // The authorize page is opened by a browser, which adds no apikey header when it follows a
    // link. Elsewhere under /auth/v1/ the header must be present; its value is not compared.
    if (path.starts_with("/auth/v1/") && path != "/auth/v1/authorize" && !r.header("apikey")) {
      return Reply::json(401, R"({"message":"No API key found in request","hint":"No `apikey` request header or url param was found."})");
    }
    // Held until the answer is built, as the helpers below require. The mutex is not recursive, so
    // nothing from here on may call a BackendServer method that locks it.
    std::lock_guard lock(mu);
    if (path == "/__test/feedback") return feedback_control(r);
    if (path.starts_with(kFeedbackImages) || path == "/functions/v1/create-feedback") return feedback_route(r, path);
    if (r.method == "POST" && path == "/auth/v1/token") {
      auto body = json::parse(r.body);
      if (!body || !body->is_object()) return error_json(400, "bad_json", "Could not parse request body as JSON");
      // A missing or non-string field reads as empty text and goes through the same lookup as a
      // wrong value.
      auto text = [&](std::string_view key) {
        const json::Value* v = body->find(key);
        return v && v->is_string() ? v->as_string() : std::string();
      };
      auto grant = query.find("grant_type");
      if (grant != query.end() && grant->second == "password") {
        User* u = user_by_email(text("email"));
        // An unknown address and a wrong password get the same answer.
        if (!u || u->password != text("password")) {
          return error_json(400, "invalid_credentials", "Invalid login credentials");
        }
        return Reply::json(200, json::write(session_json(issue(*u))));
      }
      if (grant != query.end() && grant->second == "refresh_token") {
        auto it = refresh.find(text("refresh_token"));
        if (it == refresh.end()) {
          return error_json(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        }
        if (it->second.used) {
          return error_json(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        }
        // Each refresh token works once: the first use returns a new pair, and sending the old
        // token again gives refresh_token_already_used while the new pair stays valid. `it`
        // survives the insertion made by issue() because std::map keeps its iterators.
        it->second.used = true;
        return Reply::json(200, json::write(session_json(issue(users.at(it->second.user_id)))));
      }
      return error_json(400, "unsupported_grant_type", "unsupported_grant_type");
    }
    if (r.method == "POST" && path == "/auth/v1/signup") {
      auto body = json::parse(r.body);
      if (!body || !body->is_object()) return error_json(400, "bad_json", "Could not parse request body as JSON");
      const json::Value* e = body->find("email");
      const json::Value* p = body->find("password");
      if (!e || !e->is_string() || !p || !p->is_string() || e->as_string().empty()) {
        return error_json(400, "validation_failed", "Signup requires a valid email and password");
      }
      // Needed because users are keyed by id, so the map itself would accept a second user with
      // the same address.
      if (user_by_email(e->as_string())) return error_json(422, "user_already_exists", "User already registered");
      User u{"user-" + std::to_string(++counter), e->as_string(), p->as_string(), std::nullopt, json::Value::array()};
      users[u.id] = u;
      // The account exists already, but the answer is the bare user without tokens. Confirmation
      // is not tracked, so a password sign-in succeeds straight away.
      if (confirm_email) return Reply::json(200, json::write(user_json(u)));
      return Reply::json(200, json::write(session_json(issue(u))));
    }
    if (r.method == "GET" && path == "/auth/v1/user") {
      User* u = bearer_user(r);
      if (!u) return error_json(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
      return Reply::json(200, json::write(user_json(*u)));
    }
    if (r.method == "POST" && path == "/auth/v1/logout") {
      auto auth = r.header("Authorization");
      if (!bearer_user(r)) return error_json(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
      // `auth` holds a value here, since bearer_user() found a user through the same header. Only
      // this access token is dropped; the refresh tokens and the user's other sessions remain.
      access.erase(auth->substr(7));
      return Reply::with_body(204, "application/json", "");
    }
    if (path == "/functions/v1/hotwords") {
      User* u = bearer_user(r);
      if (!u) return Reply::json(401, R"({"msg":"Invalid JWT"})");
      if (r.method == "POST") {
        auto body = json::parse(r.body);
        if (!body || !body->is_array()) return Reply::json(400, R"({"error":"expected an array"})");
        for (const json::Value& h : body->as_array()) {
          const json::Value* id = h.is_object() ? h.find("id") : nullptr;
          // Items without a string id are passed over, and the request still answers ok.
          if (!id || !id->is_string()) continue;
          bool replaced = false;
          for (json::Value& mine : u->hotwords.as_array()) {
            const json::Value* mine_id = mine.is_object() ? mine.find("id") : nullptr;
            if (mine_id && *mine_id == *id) {
              // The new item takes the old one's place whole, without merging fields, and keeps
              // its position in the list.
              mine = h;
              replaced = true;
            }
          }
          if (!replaced) u->hotwords.push_back(h);
        }
        return Reply::json(200, R"({"ok":true})");
      }
      // Methods other than GET and POST fall through to the 404 at the end.
      if (r.method == "GET") {
        auto since = query.find("since");
        json::Value out = json::Value::array();
        for (const json::Value& h : u->hotwords.as_array()) {
          const json::Value* at = h.is_object() ? h.find("updated_at") : nullptr;
          // Times are compared as text and must be strictly later, so an item stamped exactly
          // `since` is left out. The order is right only if all stamps share one format. A '+' in
          // the query decodes to a space, so an offset must be sent as %2B. Without `since`, items
          // lacking updated_at are returned too.
          if (since != query.end() && (!at || !at->is_string() || at->as_string() <= since->second)) continue;
          out.push_back(h);
        }
        return Reply::json(200, json::write(out));
      }
    }
    // The sign-in web site.
    if (r.method == "GET" && (path == "/auth/login" || path == "/auth/v1/authorize")) {
      // Only shown on the page, escaped because it comes from the URL; the form signs in by
      // password whatever the provider.
      auto provider = query.find("provider");
      std::string page =
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quilnex sign-in</title></head><body>"
          "<h1>Sign in to Quilnex</h1><p>Provider: " +
          html_escape(provider == query.end() ? "" : provider->second) +
          "</p><form method=\"post\" action=\"/auth/login\">"
          "<label>E-mail <input name=\"email\" type=\"email\"></label> "
          "<label>Password <input name=\"password\" type=\"password\"></label> "
          "<button type=\"submit\">Sign in</button></form></body></html>";
      return Reply::with_body(200, "text/html; charset=utf-8", page);
    }
    if (r.method == "POST" && path == "/auth/login") {
      // Indexing the map below gives empty text for a field the form did not send.
      auto form = form_fields(r.body);
      User* u = user_by_email(form["email"]);
      if (!u || u->password != form["password"]) {
        return Reply::with_body(401, "text/html; charset=utf-8",
                                "<!doctype html><p>Wrong e-mail or password. <a href=\"/auth/login\">Try again</a></p>");
      }
      const std::string link = success_link(issue(*u));
      // The redirect leads to the app's own URL scheme. The page repeats the link for a browser
      // that does not follow it, with each '&' escaped for HTML, while the Location header carries
      // it raw.
      return Reply::with_body(302, "text/html; charset=utf-8",
                              "<!doctype html><p><a href=\"" + html_escape(link) + "\">Open Quilnex</a></p>",
                              {{"Location", link}});
    }
    // Only a page: no token is revoked here, unlike POST /auth/v1/logout.
    if (r.method == "GET" && path == "/auth/logout") {
      return Reply::with_body(200, "text/html; charset=utf-8", "<!doctype html><p>Signed out.</p>");
    }
    return Reply::json(404, R"({"error":"not found"})");
  }
};

// The state is made before the server, whose handler keeps its own shared pointer to it and so
// never depends on this object's lifetime.
BackendServer::BackendServer(std::uint16_t port) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<HttpServer>([state = state_](const RecordedRequest& r) { return state->route(r); },
                                         HttpServer::WsHandler{}, port);
}

BackendServer::~BackendServer() { stop(); }

std::string BackendServer::base_url() const { return server_->base_url(); }
std::uint16_t BackendServer::port() const { return server_->port(); }

std::string BackendServer::add_user(const std::string& email, const std::string& password,
                                    std::optional<std::string> full_name) {
  // The address is not checked for duplicates as sign-up does. Of two users sharing one,
  // user_by_email finds the first by id in text order, where user-10 precedes user-2.
  std::lock_guard lock(state_->mu);
  State::User u{"user-" + std::to_string(++state_->counter), email, password, std::move(full_name),
                json::Value::array()};
  state_->users[u.id] = u;
  return u.id;
}

BackendServer::Session BackendServer::issue_session(const std::string& email) {
  std::lock_guard lock(state_->mu);
  State::User* u = state_->user_by_email(email);
  // An unknown address gives a default Session, not an error.
  if (!u) return {};
  return state_->issue(*u);
}

std::string BackendServer::success_link(const Session& s) {
  // The values sit after the '#', a part browsers do not send to servers. They need no
  // percent-encoding, being made of letters, digits, '-', '_' and '.'.
  return "quilnex://auth-success#access_token=" + s.access_token + "&expires_in=" + std::to_string(s.expires_in) +
         "&refresh_token=" + s.refresh_token + "&token_type=bearer&provider_token=provider-secret-" + s.user_id;
}

void BackendServer::script(Script s) {
  std::lock_guard lock(state_->mu);
  // A request that has already copied the old script still finishes with it.
  state_->script = std::move(s);
}

void BackendServer::set_expires_in(std::int64_t seconds) {
  std::lock_guard lock(state_->mu);
  // Applies to sessions issued from now on; those already handed out keep their number.
  state_->expires_in = seconds;
}

void BackendServer::set_confirm_email(bool on) {
  std::lock_guard lock(state_->mu);
  state_->confirm_email = on;
}

std::vector<RecordedRequest> BackendServer::requests() const { return server_->requests(); }

std::vector<RecordedRequest> BackendServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_->requests()) {
    // Queries are cut off before comparing, so "/auth/v1/token" also finds the requests that carry
    // a grant_type.
    if (path_of(r.target) == path) out.push_back(std::move(r));
  }
  return out;
}

std::string BackendServer::hotwords_of(const std::string& user_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->users.find(user_id);
  // An unknown user reads the same as one without hotwords.
  return it == state_->users.end() ? "[]" : json::write(it->second.hotwords);
}

void BackendServer::put_hotwords(const std::string& user_id, const std::string& json_array) {
  std::lock_guard lock(state_->mu);
  auto it = state_->users.find(user_id);
  auto parsed = json::parse(json_array);
  // Replaces the whole list, without the per-item id check of the POST route. An unknown user or
  // text that is not a JSON array changes nothing.
  if (it != state_->users.end() && parsed && parsed->is_array()) it->second.hotwords = std::move(parsed).value();
}

void BackendServer::script_feedback(FeedbackScript s) {
  std::lock_guard lock(state_->mu);
  // Also empties the recorded uploads and submissions, so read them before setting the next
  // script.
  state_->set_feedback(s);
}

std::vector<BackendServer::FeedbackUpload> BackendServer::feedback_uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->uploads;
}

std::vector<std::string> BackendServer::feedback_submissions() const {
  std::lock_guard lock(state_->mu);
  return state_->submissions;
}

bool BackendServer::token_valid(const std::string& access_token) const {
  std::lock_guard lock(state_->mu);
  // Turns false only through a logout with this token; its age plays no part.
  return state_->access.count(access_token) > 0;
}

void BackendServer::stop() { server_->stop(); }

}  // namespace quilnex::testing
