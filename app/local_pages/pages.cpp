/*
 * Builds the application's own HTML pages, for a lost connection and for a required update, and
 * the addresses that lead to them and back to the site. A failed address is folded into a retry
 * address by retry_address; when that is opened, parse_retry_route takes it apart and retry_target
 * decides between handing over to the site and showing the offline page again. offline_page and
 * update_required_page then fill markers in fixed templates, and page_response adds the headers.
 * No state is kept between calls. Text from outside goes through escape_html once, before it is
 * put into markup.
 */
#include "app/local_pages/pages.hpp"

#include <limits>

#include "app/update/desktop_config.hpp"
#include "app/update/version.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv::pages {
namespace {

// In bytes, path and query together; it bounds both the routes read and the links written into the
// offline page.
constexpr std::size_t kLongestRoute = 2048;

// Builds the result in one pass over the old text, so inserted text is not searched again and
// `with` may itself contain the marker. The marker must not be empty: the search position would
// then never advance.
void replace_all(std::string& text, std::string_view marker, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(marker, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += with;
    from = at + marker.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// Text that is not valid UTF-8 comes back untrimmed.
std::string_view trimmed(std::string_view text) noexcept {
  return utf8::is_valid(text) ? utf8::trim_white_space(text) : text;
}

// A fragment's "#" would end the path or the query; the URL setters encode it.
std::string without_fragment_marks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

// Filled by offline_page. __RETRY_HREF__ stands inside a quoted attribute, so its value must have
// its quotes escaped.
constexpr std::string_view kOfflineTemplate = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Нет соединения</title>
<style>
:root{color-scheme:light dark;--accent:#df6220;--accent-hover:#ea7535;--bg:#fafafa;--fg:#18181b;--muted:#52525b}
@media (prefers-color-scheme:dark){:root{--bg:#0a0a0b;--fg:#f4f4f5;--muted:#a1a1aa}}
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;padding:24px;background:var(--bg);color:var(--fg);font:15px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",Ubuntu,Cantarell,sans-serif}
main{width:100%;max-width:360px;text-align:center}
h1{margin:0 0 12px;font-size:22px;font-weight:600;letter-spacing:-.01em}
p{margin:0 0 28px;color:var(--muted)}
.btn{display:inline-block;padding:10px 24px;border-radius:10px;background:var(--accent);color:#fff;font-weight:600;text-decoration:none}
.btn:hover{background:var(--accent-hover)}
.btn:focus-visible{outline:2px solid var(--accent);outline-offset:3px}
</style>
</head>
<body>
<main>
<h1>Нет соединения</h1>
<p>Не удалось открыть __DOMAIN__. Проверьте подключение к интернету и повторите попытку.</p>
<a class="btn" href="__RETRY_HREF__">Повторить</a>
</main>
</body>
</html>
)";

// The markers take finished HTML from update_required_page, which has already escaped the variable
// parts. The moving bar is 38% of the track wide and translateX counts in the bar's own width, so
// 265% carries it about 100.7% of the track, just past the right edge; a change to one number
// needs a change to the other.
constexpr std::string_view kUpdateTemplate = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Нужно обновить приложение</title>
<style>
:root{color-scheme:light dark;--accent:#df6220;--accent-hover:#ea7535;--bg:#fafafa;--panel:#ffffff;--fg:#18181b;--muted:#52525b;--border:#e4e4e7;--track:#ececee;--neutral:#f4f4f5;--neutral-hover:#e9e9ec}
@media (prefers-color-scheme:dark){:root{--bg:#0a0a0b;--panel:#141416;--fg:#f4f4f5;--muted:#a1a1aa;--border:#2a2a2e;--track:#232327;--neutral:#1c1c1f;--neutral-hover:#26262a}}
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;padding:24px;background:var(--bg);color:var(--fg);font:15px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",Ubuntu,Cantarell,sans-serif}
main{width:100%;max-width:440px;padding:32px;border:1px solid var(--border);border-radius:16px;background:var(--panel)}
h1{margin:0 0 10px;font-size:22px;font-weight:600;letter-spacing:-.01em}
p{margin:0 0 20px;color:var(--muted)}
.status{color:var(--fg)}
.track{position:relative;height:6px;margin:0 0 24px;border-radius:3px;background:var(--track);overflow:hidden}
.bar{height:100%;border-radius:3px;background:var(--accent)}
.bar-pulse{width:38%;animation:slide 1.4s ease-in-out infinite}
@keyframes slide{from{transform:translateX(-100%)}to{transform:translateX(265%)}}
@media (prefers-reduced-motion:reduce){.bar-pulse{width:100%;animation:none;opacity:.45}}
.actions{display:flex;flex-wrap:wrap;gap:10px}
.btn{display:inline-block;padding:9px 18px;border-radius:10px;font-weight:600;text-decoration:none}
.btn:focus-visible{outline:2px solid var(--accent);outline-offset:3px}
.primary{background:var(--accent);color:#fff;border:1px solid var(--accent)}
.primary:hover{background:var(--accent-hover);border-color:var(--accent-hover)}
.secondary{background:var(--neutral);color:var(--fg);border:1px solid var(--border)}
.secondary:hover{background:var(--neutral-hover)}
</style>
</head>
<body>
<main>
<h1>Нужно обновить приложение</h1>
<p>__SUBTITLE__</p>
<p class="status">__STATUS__</p>
__PROGRESS__
<div class="actions">__ACTIONS__</div>
</main>
</body>
</html>
)";

}  // namespace

// Splits a retry route into the site's path and query, with or without the leading slash:
// "/retry/chat?id=5" gives "/chat" and "id=5", and "/retry" gives "/" with no query. "/retry?"
// gives an empty query, which is kept apart from none.
std::optional<RetryRoute> parse_retry_route(std::string_view path_and_query) {
  if (path_and_query.size() > kLongestRoute) return std::nullopt;
  std::string_view path = path_and_query;
  std::optional<std::string> query;
  if (const auto mark = path.find('?'); mark != std::string_view::npos) {
    query = std::string(path.substr(mark + 1));
    path = path.substr(0, mark);
  }
  std::string_view rest;
  if (path.starts_with("/retry")) {
    rest = path.substr(6);
  } else if (path.starts_with("retry")) {
    rest = path.substr(5);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return RetryRoute{"/", std::move(query)};
  // Refuses words that merely begin with the prefix: "/retrying" leaves "ing", which is not a
  // path.
  if (!rest.starts_with('/')) return std::nullopt;
  return RetryRoute{std::string(rest), std::move(query)};
}

// The query is ignored. These routes never reach the site through parse_retry_route, because
// "/update-required/retry" does not begin with "/retry".
bool is_update_retry_route(std::string_view path_and_query) noexcept {
  const std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
  return path == "/update-required/retry" || path == "update-required/retry";
}

// Turns a retry route into either the site's address or an offline page whose button repeats the
// route. A bad route or an unreadable site address gives the offline page with the plain "/retry"
// link, even when the site is reachable.
RetryTarget retry_target(std::string_view path_and_query, bool reachable, std::string_view chat_site) {
  const auto route = parse_retry_route(path_and_query);
  const auto site = url::parse(chat_site);
  if (!route || !site) return OfflinePage{"/retry"};
  // The site's address with the route's path and query in place of its own.
  std::string text = url::serialize_origin(*site);
  // The route's rest always begins with "/", so it cannot lengthen the host name it is appended
  // to.
  text += without_fragment_marks(route->rest);
  if (route->query) {
    text += '?';
    text += without_fragment_marks(*route->query);
  }
  const auto page = url::parse(text);
  // The joined address must still have the site's origin after parsing; otherwise the route is
  // dropped and the root offered.
  if (!page || url::serialize_origin(*page) != url::serialize_origin(*site)) return OfflinePage{"/retry"};
  if (reachable) return HandOver{page->href()};
  // The link is made from the parsed page, not the incoming text, so it is already normalised:
  // "/retry/a/../b?x=1" comes out as "/retry/b?x=1". A root path adds nothing, which keeps the
  // link at "/retry".
  std::string link = "/retry";
  if (const std::string path = page->pathname(); path != "/") link += path;
  if (const auto query = page->query()) {
    link += '?';
    link += *query;
  }
  // Percent-encoding can make the link longer than a route may be; such a
  // link would not be a retry route when clicked, so the root's is offered.
  if (link.size() > kLongestRoute) link = "/retry";
  return OfflinePage{std::move(link)};
}

// Keeps only the path and query of the target; its origin and fragment are dropped, so
// "/chat?id=5" on the site becomes "/retry/chat?id=5" on the pages' origin. No target, or one with
// an opaque path such as about:blank, gives plain "/retry". Length is not checked here:
// parse_retry_route turns down a route that is too long, and retry_target then offers the root.
std::string retry_address(const std::optional<url::Url>& target) {
  std::string text = std::string(kPagesOrigin) + "/retry";
  if (target && !target->has_opaque_path()) {
    if (const std::string path = target->pathname(); path != "/") text += path;
    if (const auto query = target->query()) {
      text += '?';
      text += *query;
    }
  }
  // Parsed back so that the address is always in its normalised form.
  const auto address = url::parse(text);
  return address ? address->href() : std::string(kPagesOrigin) + "/retry";
}

// The count changes the address and not the page: is_update_retry_route and the links in the page
// do not use it.
std::string update_page_address(std::uint64_t count) {
  return std::string(kPagesOrigin) + "/update-required?s=" + std::to_string(count);
}

// Covers both kinds of quote, so the result fits into text and into quoted attributes. It is not
// to be applied twice: "a&b" becomes "a&amp;b", and a second pass would make it "a&amp;amp;b",
// showing the entity to the reader.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Below 1 MiB the size is rounded up to whole units, so 1 byte shows as 1 and 1025 bytes as 2,
// while 0 stays 0. From 1 MiB on, the tenth is cut off, not rounded: 1572864 bytes show as 1.5 and
// 2097151 as 1.9. Taking the remainder before multiplying by ten keeps the product small enough
// for any input.
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKib = 1024;
  constexpr std::uint64_t kMib = 1048576;
  if (bytes < kMib) return std::to_string((bytes + kKib - 1) / kKib) + " КБ";
  const std::uint64_t tenth = (bytes % kMib) * 10 / kMib;
  return std::to_string(bytes / kMib) + "." + std::to_string(tenth) + " МБ";
}

PageResponse page_response(std::string html) {
  PageResponse response;
  // With no-store the page is built anew on each request, so a retry does not show a stored copy
  // of an earlier answer.
  response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Content-Security-Policy", std::string(kPageSecurityPolicy)},
                      {"Cache-Control", "no-store"}};
  response.body = std::move(html);
  return response;
}

// Redirects through a zero-second meta refresh, so it needs no script. The address stands inside
// the quoted content attribute and is therefore escaped.
std::string hand_over_page(std::string_view url, const PageTexts& texts) {
  return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; url=" +
         escape_html(url) + "\"><title>" + escape_html(texts.service_domain) + "</title></head><body></body></html>";
}

// One entry point for both outcomes of retry_target; past the first line the target can only be an
// OfflinePage.
std::string offline_page(const RetryTarget& target, const PageTexts& texts) {
  if (const auto* hand_over = std::get_if<HandOver>(&target)) return hand_over_page(hand_over->url, texts);
  std::string html(kOfflineTemplate);
  replace_all(html, "__DOMAIN__", escape_html(texts.service_domain));
  replace_all(html, "__RETRY_HREF__", escape_html(std::get<OfflinePage>(target).link));
  return html;
}

// Puts the page together from the view: the subtitle from the versions, then status, progress and
// buttons from the update phase. A minimum version that is missing or blank after trimming selects
// the general sentence, which names no version.
std::string update_required_page(const UpdatePageView& view, const PageTexts& texts) {
  const std::string running = escape_html(trimmed(view.version));
  std::string subtitle;
  const std::string_view minimum = view.min_version ? trimmed(*view.min_version) : std::string_view();
  if (!minimum.empty()) {
    subtitle = "Ваша версия " + running + " больше не поддерживается. Для продолжения работы нужна версия " +
               escape_html(minimum) + " или новее.";
  } else {
    subtitle = "Ваша версия приложения больше не поддерживается. Обновите Orvesta, чтобы продолжить работу.";
  }

  // Escaped once here and used in both download buttons, which differ only in wording and weight.
  const std::string address = escape_html(update::choose_download_url(view.download_url, texts.downloads_host));
  const std::string download = "<a class=\"btn secondary\" href=\"" + address + "\">Скачать вручную</a>";
  // Both retry links must stay on the path that is_update_retry_route accepts.
  const std::string retry = R"(<a class="btn primary" href="/update-required/retry">Повторить</a>)";
  const std::string check_again = R"(<a class="btn secondary" href="/update-required/retry">Проверить снова</a>)";
  const std::string get_update = "<a class=\"btn primary\" href=\"" + address + "\">Скачать обновление</a>";
  const std::string pulse = R"(<div class="track"><div class="bar bar-pulse"></div></div>)";
  auto bar = [](std::uint64_t percent) {
    return "<div class=\"track\"><div class=\"bar\" style=\"width: " + std::to_string(percent) + "%\"></div></div>";
  };
  // Trimmed first, so that leading white space does not stand in front of the prefix to be
  // stripped; escaped last, as the result goes into the status markup.
  auto shown_version = [](const std::string& version) {
    return escape_html(update::strip_version_prefix(trimmed(version)));
  };

  std::string status;
  std::string progress;
  std::string actions;
  // Each branch reads fields that only its own phase type has, hence the compile-time tests. The
  // last branch takes every remaining type, so a newly added phase compiles without complaint and
  // shows the text for builds that cannot update themselves.
  std::visit(
      [&](const auto& phase) {
        using P = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<P, update::Checking>) {
          status = "Проверяем наличие обновления...";
          progress = pulse;
          actions = download;
        } else if constexpr (std::is_same_v<P, update::Downloading>) {
          const std::string v = shown_version(phase.version);
          // A percentage must imply a known total, because the total is dereferenced below without
          // a further test. Without one, the page shows only the received size and the moving bar.
          if (const auto percent = update::progress_percent(phase.received, phase.total)) {
            status = "Загружаем версию " + v + ": " + std::to_string(*percent) + "% (" + format_size(phase.received) +
                     " из " + format_size(*phase.total) + ")";
            progress = bar(*percent);
          } else {
            status = "Загружаем версию " + v + ": " + format_size(phase.received);
            progress = pulse;
          }
          actions = download;
        } else if constexpr (std::is_same_v<P, update::Installing>) {
          // Leaves the actions empty, so no button is offered while the installation runs.
          status = "Устанавливаем версию " + shown_version(phase.version) + ". Приложение перезапустится автоматически.";
          progress = bar(100);
        } else if constexpr (std::is_same_v<P, update::Failed>) {
          status = "Не удалось установить обновление автоматически. Повторите попытку или скачайте новую версию вручную.";
          // Progress stays empty here and in the next branch. After a failure the retry is the
          // primary button; where updating is unavailable, the download is.
          actions = download + retry;
        } else {
          status = "Автоматическое обновление недоступно в этой сборке. Скачайте новую версию вручную.";
          actions = check_again + get_update;
        }
      },
      view.phase);

  // Every marker is replaced even when its text is empty, since that is what removes it from the
  // page. The pieces already hold tags, so escaping them here would show the tags as text.
  std::string html(kUpdateTemplate);
  replace_all(html, "__SUBTITLE__", subtitle);
  replace_all(html, "__STATUS__", status);
  replace_all(html, "__PROGRESS__", progress);
  replace_all(html, "__ACTIONS__", actions);
  return html;
}

}  // namespace orv::pages
