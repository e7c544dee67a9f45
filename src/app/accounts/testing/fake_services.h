// AccountServices for tests: remotes in memory, sign-ins and identities the
// test sets up, and a record of every call.
#pragma once

#include <condition_variable>
#include <map>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/accounts/services.h"

namespace velmora::app::testing {

class FakeServices final : public AccountServices {
 public:
  // How the next browser sign-in goes.
  enum class SignIn {
    kComplete,  // gives `token` at once
    kWait,      // reports the addresses, then waits until its context ends or Release
  };

  Error Installed() override;
  bool HasRemote(const Context& ctx, std::string_view remote) override;
  Result<std::string> FreshAccessToken(const Context& ctx, std::string_view remote) override;
  Result<SignInToken> Authorize(const Context& ctx, std::string_view backend, const log::Logger& log,
                                std::function<void(const std::string&)> on_url, std::string_view client_id,
                                std::string_view client_secret) override;
  Error OpenBrowser(const std::string& url) override;
  Result<Person> GraphWhoami(const Context& ctx, std::string_view access_token) override;
  Result<OwnDrive> GraphMyDrive(const Context& ctx, std::string_view access_token) override;
  Result<Person> GoogleWhoami(const Context& ctx, std::string_view access_token) override;
  Result<std::string> FreeRemoteName(const Context& ctx, std::string_view prefix) override;
  Error DeleteRemote(const Context& ctx, std::string_view remote) override;
  Error CreateOneDriveRemote(const Context& ctx, std::string_view remote, std::string_view token_json,
                             std::string_view drive_id, std::string_view drive_type) override;
  Error CreateDriveRemote(const Context& ctx, std::string_view remote, std::string_view token_json,
                          std::string_view client_id, std::string_view client_secret) override;
  Error CreateS3Remote(const Context& ctx, std::string_view remote, const S3Settings& s3) override;
  Error ListDirs(const Context& ctx, std::string_view remote_path) override;
  Error Check(const Context& ctx, std::string_view remote, std::string_view kind, std::string_view root) override;

  // Ends a waiting sign-in with `token`.
  void Release();
  // Waits up to 10 s until a sign-in is waiting.
  bool WaitForSignIn();
  std::vector<std::string> Calls();
  std::set<std::string> Remotes();

  // Set up by the test (before the calls that read them).
  Error installed;
  SignIn sign_in = SignIn::kComplete;
  std::vector<std::string> urls{"http://127.0.0.1:53682/auth?state=one"};
  SignInToken token{R"({"access_token":"at-1"})", "at-1"};
  Error authorize_error;
  Error browser_error;  // what opening a browser gives ("browser URL" calls)
  Person graph_user{"u-1", "Ada  Lovelace \U0001F600", "ada@example.com"};
  Error graph_error, my_drive_error;
  OwnDrive my_drive{"drive-1", "business"};
  Person google_user{"google-p1", "Ada G", "ada@gmail.com"};
  Error fresh_error;
  Error create_error;
  std::map<std::string, Error> list_errors;  // by "remote:path"; others list
  // Listings wait for their context's end and give its error (an endpoint that never answers).
  std::atomic<bool> list_hangs{false};
  std::map<std::string, Error> check_errors;  // by remote
  std::set<std::string> remotes;              // the configured remotes

 private:
  void Call(std::string c);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool waiting_ = false;
  bool released_ = false;
};

}  // namespace velmora::app::testing
