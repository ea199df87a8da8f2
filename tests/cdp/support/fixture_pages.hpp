// The loopback site the browser tests drive: a page with a button that
// records its clicks, a form, fields the assistant must not type into, a
// tall body to scroll, a text whose tenth and eleventh bytes are one
// character, an element that appears after 300 ms, and a redirect to the
// loopback address itself. Reached as http://<name>.fixture-host.com:PORT/.
#pragma once

#include <string>

#include "tests/http/support/loopback_server.hpp"

namespace orv::cdp::test {

inline const std::string kFixturePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Fixture page</title></head>
<body style="margin:0">
<button id="press" onclick="window.__clicks = (window.__clicks || 0) + 1; this.textContent = 'pressed ' + window.__clicks">press</button>
<form id="search" action="/done" method="get"><input id="query" name="q" value="old"></form>
<input id="secret" type="password" value="hunter2">
<input id="card" autocomplete="billing cc-number" value="4111">
<input id="plain" value="">
<div id="nothing" style="width:0;height:0"></div>
<p id="ten">123456789&eacute;</p>
<div id="slot"></div>
<div style="height:5000px">tall</div>
<script>
window.__loaded = Date.now();
setTimeout(() => { const e = document.createElement('span'); e.id = 'late'; e.textContent = 'late'; document.getElementById('slot').appendChild(e); }, 300);
</script>
</body></html>)html";

inline const std::string kDonePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Done</title></head><body><p id="result">submitted</p></body></html>)html";

// A title of 1023 ASCII letters and an emoji, and a text with the emoji at
// the position given by the query ("?at=N", N ASCII letters first).
inline std::string emoji_page(std::size_t title_at, std::size_t text_at) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title_at, 'a') +
         "\U0001F600</title></head><body><p id=\"emoji\">" + std::string(text_at, 'b') + "\U0001F600tail</p></body></html>";
}

// Serves the fixture site; "/redirect" sends the browser to the loopback
// address of the same server.
inline void serve_fixture_site(orv::test::LoopbackServer& server) {
  const std::uint16_t port = server.port();
  server.handle([port](const orv::test::RecordedRequest& request) {
    const std::string& target = request.target;
    if (target == "/" || target.starts_with("/?")) return orv::test::Script::response(200, kFixturePage, "text/html; charset=utf-8");
    if (target.starts_with("/done")) return orv::test::Script::response(200, kDonePage, "text/html; charset=utf-8");
    if (target == "/emoji") return orv::test::Script::response(200, emoji_page(1023, 9), "text/html; charset=utf-8");
    if (target == "/redirect") {
      return orv::test::Script::response(302, "", "text/plain",
                                         {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/"}});
    }
    return orv::test::Script::response(404, "missing", "text/plain");
  });
}

}  // namespace orv::cdp::test
