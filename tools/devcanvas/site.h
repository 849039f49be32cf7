#pragma once
// The local Canvas: the fake Canvas's OAuth2 token endpoint and REST API over
// the demo course, plus the pages a person clicks through: the course page
// with its launch buttons, the launch form, the OAuth2 consent page, a page per
// module item and a calendar per user.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "course.h"
#include "fakecanvas/fake_canvas.h"
#include "launch.h"

namespace modulon::devcanvas {

struct Settings {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free one
  Tool tool;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;                      // the only redirect_uri the consent page accepts
  std::optional<int64_t> token_lifetime = 3600;  // seconds; none: tokens without expires_in
  bool record_requests = false;                  // keep requests for FakeCanvas::Requests()
  // Where the access and refresh tokens issued are kept, one
  // "access|refresh token user-id" a line, so that they still work after a
  // restart, as Canvas's do; none when empty.
  std::string token_file;
  // Told of every request and its answer (the request log).
  std::function<void(const testing::RecordedRequest&, const testing::FakeCanvas::Reply&)> observer;
};

// The cookie that says who is acting in this browser: a Canvas user id.
inline constexpr char kActingCookie[] = "devcanvas_user";

class Site {
 public:
  // Listening once constructed; throws when the address cannot be bound.
  Site(Course course, Settings settings);

  std::string origin() const { return canvas_.origin(); }
  const Course& course() const { return course_; }
  testing::FakeCanvas& canvas() { return canvas_; }

  // Every request goes through the fake first; what it does not serve lands here.
  testing::FakeCanvas::Reply Serve(const testing::RecordedRequest& req);

 private:
  using Reply = testing::FakeCanvas::Reply;

  Reply CoursePage(const testing::RecordedRequest& req);
  Reply LaunchPage(const testing::RecordedRequest& req);
  Reply ItemPage(int64_t itemID);
  Reply ConsentPage(const testing::RecordedRequest& req);
  Reply Consent(const testing::RecordedRequest& req);
  Reply CalendarPage(const testing::RecordedRequest& req);
  // The acting user of the request's cookie, if it names a user of the course.
  const User* Acting(const testing::RecordedRequest& req) const;
  void LoadTokens();
  void Observe(const testing::RecordedRequest& req, const Reply& rep);

  Course course_;
  Settings settings_;
  testing::FakeCanvas canvas_;
  // The user of the latest launch: the consent page's choice when the
  // browser sent no cookie.
  std::atomic<int64_t> last_launch_{0};
  std::mutex token_file_mu_;
};

}  // namespace modulon::devcanvas
