// A local stand-in for the hosted backend on 127.0.0.1: the authentication endpoints
// under /auth/v1/ (password and refresh-token grants, sign-up, the user record, logout),
// the hotword function /functions/v1/hotwords, the feedback storage
// (/storage/v1/object/feedback-images/...) and function (/functions/v1/create-feedback), both
// answering the browser's CORS preflight, and a small sign-in web site (/auth/login,
// /auth/v1/authorize, /auth/logout) whose form ends in a quilnex://auth-success link.
//
// The feedback endpoints can also be scripted and read over HTTP, for tests that run in a
// browser against the executable: POST /__test/feedback with a FeedbackScript as JSON
// ({"fail_upload_at": n, "reply": "ok" | "status_500" | "success_false" | "not_json",
// "delay_ms": n}) sets the script and forgets what was recorded; GET /__test/feedback
// answers {"uploads": [...], "submissions": [...]}.
//
// By default it behaves like a working backend: users sign in with their passwords,
// refresh tokens rotate and a used one is refused, access tokens are JSON Web Tokens whose
// payload names the user. A test can put a script in front of any request and records
// every request's raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/http_server.h"

namespace quilnex::testing {

class BackendServer {
 public:
  // Asked first for every request; nullopt lets the default behaviour answer.
  using Script = std::function<std::optional<Reply>(const RecordedRequest&)>;

  struct Session {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 3600;
    std::string user_id;
  };

  // How the feedback endpoints answer.
  struct FeedbackScript {
    enum class Reply { Ok, Status500, SuccessFalse, NotJson };
    // The upload request (counted from 1 since the script was set) refused with a 500; 0: none.
    int fail_upload_at = 0;
    Reply reply = Reply::Ok;
    // Before the feedback function answers.
    std::chrono::milliseconds delay{0};
  };
  struct FeedbackUpload {
    std::string path;  // after /storage/v1/object/feedback-images/, as sent
    std::string content_type;
    std::string authorization;
    std::vector<std::string> header_names;
    std::string body;
  };

  explicit BackendServer(std::uint16_t port = 0);
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // "http://127.0.0.1:<port>": the backend address and the web site's address.
  std::string base_url() const;
  std::uint16_t port() const;

  // Adds a user who signs in with `password`; answers the user's id.
  std::string add_user(const std::string& email, const std::string& password,
                       std::optional<std::string> full_name = std::nullopt);
  // Issues a new session for a user, as a sign-in would.
  Session issue_session(const std::string& email);
  // The quilnex://auth-success link the web site hands back for a session (parameters in
  // the fragment).
  static std::string success_link(const Session& s);

  void script(Script s);
  // The lifetime given to new access tokens (default 3600 s).
  void set_expires_in(std::int64_t seconds);
  // Sign-up answers with the user only (no session) while set.
  void set_confirm_email(bool on);

  // Every request received, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Those whose path (without query) is `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // The hotwords stored for a user, as a compact JSON array.
  std::string hotwords_of(const std::string& user_id) const;
  // Replaces the stored hotwords of a user with a JSON array text.
  void put_hotwords(const std::string& user_id, const std::string& json_array);
  // Sets the feedback script and forgets the recorded uploads and submissions.
  void script_feedback(FeedbackScript s);
  // The image uploads the storage accepted, in order.
  std::vector<FeedbackUpload> feedback_uploads() const;
  // The bodies of the feedback function's requests, in order.
  std::vector<std::string> feedback_submissions() const;
  // Whether an access token is currently valid (not signed out).
  bool token_valid(const std::string& access_token) const;

  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace quilnex::testing
