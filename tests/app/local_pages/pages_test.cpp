/*
 * Pins down the text side of the local pages with tables of inputs and exact expected outputs. A
 * requested path is parsed into a route, and the route becomes either a hand-over to the chat site
 * or a link back on the offline page. The page builders then turn such a target, or an update
 * phase, into HTML, with sizes formatted and outside text escaped on the way. The cases need no
 * network and no fixture; the page texts are the one constant they share.
 */
#include "app/local_pages/pages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orv::pages {
namespace {

const PageTexts kTexts{"orvesta.ai", "downloads.example.com"};

// The text between `before` and the next `after`.
std::string between(const std::string& html, std::string_view before, std::string_view after) {
  // A missing start gives a visible marker instead of an empty string, because some rows expect an
  // empty slot and would otherwise pass by accident. If the end text is missing, the rest of the
  // page is returned.
  const auto start = html.find(before);
  if (start == std::string::npos) return "<missing " + std::string(before) + ">";
  const auto from = start + before.size();
  return html.substr(from, html.find(after, from) - from);
}

TEST(FormatSize, KilobytesUpMegabytesCut) {
  // Kilobytes round up, so 1025 bytes give 2 КБ, and they are used right up to 1048575 bytes,
  // shown as 1024 КБ. From 1048576 on, megabytes are cut to one decimal: 2097151 bytes are 1.99
  // and show as 1.9. The last row is the largest 64-bit value; converting it to a double first
  // would round it up to 17592186044416.0.
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, "0 КБ"},          {1, "1 КБ"},           {1023, "1 КБ"},     {1024, "1 КБ"},
      {1025, "2 КБ"},       {1048575, "1024 КБ"},  {1048576, "1.0 МБ"}, {1572864, "1.5 МБ"},
      {2097151, "1.9 МБ"},  {10485760, "10.0 МБ"}, {18446744073709551615ull, "17592186044415.9 МБ"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(EscapeHtml, TheFiveCharacters) {
  EXPECT_EQ(escape_html(R"(a&b<c>d"e'f/é)"), "a&amp;b&lt;c&gt;d&quot;e&#39;f/é");
  // Text that is already escaped gets escaped again, so a value must pass through here exactly
  // once.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
}

TEST(RetryRoute, Parsing) {
  struct Row {
    std::string p;
    std::optional<RetryRoute> want;
  };
  // The leading slash is optional, and "/retry" must be followed by the end, a slash or a question
  // mark, which is why "/retryx" is no route. The query starts at the first question mark and
  // keeps later ones. "/retry?" has an empty query, which is not the same as having none. The
  // limit covers the whole path: 7 bytes of "/retry/" plus 2041 make 2048, which is accepted, and
  // one more byte is refused.
  const std::vector<Row> rows = {
      {"/retry", RetryRoute{"/", std::nullopt}},
      {"retry", RetryRoute{"/", std::nullopt}},
      {"/retry?x=1", RetryRoute{"/", "x=1"}},
      {"/retry?", RetryRoute{"/", ""}},
      {"/retry/c/42?x=1&y=2?z", RetryRoute{"/c/42", "x=1&y=2?z"}},
      {"retry/c/42", RetryRoute{"/c/42", std::nullopt}},
      {"/retry/", RetryRoute{"/", std::nullopt}},
      {"/retryx", std::nullopt},
      {"/retry-now", std::nullopt},
      {"/Retry", std::nullopt},
      {"/", std::nullopt},
      {"/update-required", std::nullopt},
      {"/x/retry", std::nullopt},
      {"/retry/" + std::string(2041, 'a'), RetryRoute{"/" + std::string(2041, 'a'), std::nullopt}},  // 2048 bytes
      {"/retry/" + std::string(2042, 'a'), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_retry_route(row.p), row.want) << row.p.substr(0, 40);
  EXPECT_TRUE(is_update_retry_route("/update-required/retry?s=3"));
  EXPECT_TRUE(is_update_retry_route("update-required/retry"));
  // The page itself is not a retry, and neither is a longer path below it; a query, as in the
  // first check, is allowed.
  EXPECT_FALSE(is_update_retry_route("/update-required"));
  EXPECT_FALSE(is_update_retry_route("/update-required/retry/x"));
}

TEST(RetryTarget, HandsOverOrLinksBack) {
  const std::string site = "https://chat.example.com";
  struct Row {
    std::string p;
    bool reachable;
    RetryTarget want;
  };
  // A parsed route goes to the chat site if it is reachable, and otherwise returns as a link with
  // "/retry" in front. A path that is no route yields the offline page even when the site is
  // reachable. "//evil.example/x" must remain a path on the chat site; resolved as a relative
  // reference it would name another host. "#" becomes %23 so that it does not start a fragment,
  // and "/a/../b" is reduced to "/b".
  const std::vector<Row> rows = {
      {"/retry/c/42?x=1", true, HandOver{"https://chat.example.com/c/42?x=1"}},
      {"/retry/c/42?x=1", false, OfflinePage{"/retry/c/42?x=1"}},
      {"/retry", true, HandOver{"https://chat.example.com/"}},
      {"/retry", false, OfflinePage{"/retry"}},
      {"/retry//evil.example/x", true, HandOver{"https://chat.example.com//evil.example/x"}},
      {"/retry/a b#c", true, HandOver{"https://chat.example.com/a%20b%23c"}},
      {"/retry/a/../b", false, OfflinePage{"/retry/b"}},
      {"/anything", true, OfflinePage{"/retry"}},
      {"/retryx", true, OfflinePage{"/retry"}},
      // A route of 2048 bytes whose link, percent-encoded, would be three
      // times longer than a route may be: the link leads to the chat's root.
      {"/retry/" + std::string(2041, '"'), false, OfflinePage{"/retry"}},
      {"/retry/" + std::string(680, '"'), false, OfflinePage{"/retry/" + [] {
                                                                std::string out;
                                                                // Each quote grows to three bytes, so the link has 7
                                                                // + 680 * 3 = 2047 bytes and just fits the 2048
                                                                // limit. The 2041 quotes in the row above would need
                                                                // 6130.
                                                                for (int i = 0; i < 680; ++i) out += "%22";
                                                                return out;
                                                              }()}},
  };
  for (const Row& row : rows) EXPECT_EQ(retry_target(row.p, row.reachable, site), row.want) << row.p.substr(0, 80);
  // With a site address that does not parse there is nowhere to hand over to, so the reachable
  // flag makes no difference.
  EXPECT_EQ(retry_target("/retry", true, "not a url"), RetryTarget(OfflinePage{"/retry"}));
}

TEST(RetryAddress, OnTheLocalScheme) {
  EXPECT_EQ(retry_address(), "orvesta-offline://localhost/retry");
  // The root path adds nothing, not even a trailing slash. In the cases below the query is kept,
  // the fragment dropped, and an existing %20 is not encoded a second time.
  EXPECT_EQ(retry_address(*url::parse("https://chat.example.com/")), "orvesta-offline://localhost/retry");
  EXPECT_EQ(retry_address(*url::parse("https://chat.example.com/settings?tab=keys#frag")),
            "orvesta-offline://localhost/retry/settings?tab=keys");
  EXPECT_EQ(retry_address(*url::parse("https://chat.example.com/chat/a%20b")), "orvesta-offline://localhost/retry/chat/a%20b");
  EXPECT_EQ(update_page_address(7), "orvesta-offline://localhost/update-required?s=7");
}

TEST(Pages, HandOverGoldenBytes) {
  // The address sits inside a quoted attribute, so its ampersands and quotes have to be escaped; a
  // raw quote would end the attribute early.
  EXPECT_EQ(offline_page(HandOver{"https://chat.example.com/c/1?a=1&b=\"2\""}, kTexts),
            "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
            "content=\"0; url=https://chat.example.com/c/1?a=1&amp;b=&quot;2&quot;\"><title>orvesta.ai</title></head>"
            "<body></body></html>");
}

TEST(Pages, OfflinePageTexts) {
  const std::string html = offline_page(OfflinePage{"/retry/c/42?x=1&y=<2>"}, kTexts);
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
                               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                               "<title>Нет соединения</title>\n"));
  EXPECT_NE(html.find("\n<h1>Нет соединения</h1>\n<p>Не удалось открыть orvesta.ai. Проверьте подключение к интернету "
                      "и повторите попытку.</p>\n<a class=\"btn\" href=\"/retry/c/42?x=1&amp;y=&lt;2&gt;\">Повторить</a>\n"),
            std::string::npos);
  EXPECT_NE(html.find("#df6220"), std::string::npos);
  EXPECT_NE(html.find("#0a0a0b"), std::string::npos);
  EXPECT_EQ(html.find("__"), std::string::npos);
  // The response headers set default-src 'none' and allow inline styles alone, so the page has to
  // work without scripts.
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

// One update phase and the exact HTML expected in three slots of the page. An empty string means
// that the slot must be empty.
struct PhaseRow {
  const char* name;
  update::RequiredPhase phase;
  std::string status;
  std::string progress;
  std::string actions;
};

TEST(Pages, UpdateRequiredPageByPhase) {
  const std::string d = R"(<a class="btn secondary" href="https://downloads.example.com/desktop/">Скачать вручную</a>)";
  const std::string pulse = R"(<div class="track"><div class="bar bar-pulse"></div></div>)";
  // 50 of 200 gives 25%, with both sizes rounded up to 1 КБ. 3145728 of 2097152 would be 150%, so
  // the bar stops at 100% while the sizes are shown as they are. A total of 0 is treated like an
  // unknown total, which avoids a division by zero and shows the pulsing bar. Versions lose
  // surrounding blanks and any leading v or V, even a double one, and are escaped. Installing
  // offers no action at all.
  const std::vector<PhaseRow> rows = {
      {"checking", update::Checking{}, "Проверяем наличие обновления...", pulse, d},
      {"downloading 50 of 200", update::Downloading{" v0.3.0 ", 50, 200},
       "Загружаем версию 0.3.0: 25% (1 КБ из 1 КБ)", R"(<div class="track"><div class="bar" style="width: 25%"></div></div>)", d},
      {"downloading past the total", update::Downloading{"0.3.0", 3145728, 2097152},
       "Загружаем версию 0.3.0: 100% (3.0 МБ из 2.0 МБ)",
       R"(<div class="track"><div class="bar" style="width: 100%"></div></div>)", d},
      {"downloading, no total", update::Downloading{"V0.3.0", 1572864, std::nullopt}, "Загружаем версию 0.3.0: 1.5 МБ", pulse, d},
      {"downloading, total 0", update::Downloading{"0.3.0<b>", 1, 0}, "Загружаем версию 0.3.0&lt;b&gt;: 1 КБ", pulse, d},
      {"installing", update::Installing{"vv0.3.0"}, "Устанавливаем версию 0.3.0. Приложение перезапустится автоматически.",
       R"(<div class="track"><div class="bar" style="width: 100%"></div></div>)", ""},
      {"failed", update::Failed{"secret detail"},
       "Не удалось установить обновление автоматически. Повторите попытку или скачайте новую версию вручную.", "",
       d + R"(<a class="btn primary" href="/update-required/retry">Повторить</a>)"},
      {"unavailable", update::Unavailable{},
       "Автоматическое обновление недоступно в этой сборке. Скачайте новую версию вручную.", "",
       R"(<a class="btn secondary" href="/update-required/retry">Проверить снова</a>)"
       R"(<a class="btn primary" href="https://downloads.example.com/desktop/">Скачать обновление</a>)"},
  };
  for (const auto& row : rows) {
    // The download address passed in is on a foreign host, so the links expected above point to
    // the host from kTexts instead.
    const std::string html = update_required_page({row.phase, "0.2.2", "http://evil.example/desktop/", std::nullopt}, kTexts);
    EXPECT_EQ(between(html, "<p class=\"status\">", "</p>\n"), row.status) << row.name;
    // The status text serves as the anchor here, so a wrong status makes this check fail too, with
    // the missing marker.
    EXPECT_EQ(between(html, row.status + "</p>\n", "\n<div class=\"actions\">"), row.progress) << row.name;
    EXPECT_EQ(between(html, "<div class=\"actions\">", "</div>\n</main>"), row.actions) << row.name;
    EXPECT_EQ(html.find("secret detail"), std::string::npos);
    EXPECT_EQ(html.find("__"), std::string::npos);
  }
}

TEST(Pages, UpdateRequiredSubtitle) {
  // Varies the minimum version alone and cuts out the paragraph that follows the heading.
  const auto subtitle = [](std::optional<std::string> min) {
    const std::string html = update_required_page(
        {update::Checking{}, " 0.2.2 ", "https://downloads.example.com/desktop/x.deb", std::move(min)}, kTexts);
    return between(html, "<h1>Нужно обновить приложение</h1>\n<p>", "</p>");
  };
  EXPECT_EQ(subtitle("<0.3.0>"),
            "Ваша версия 0.2.2 больше не поддерживается. Для продолжения работы нужна версия &lt;0.3.0&gt; или новее.");
  // Blanks are trimmed here but the V stays, unlike in the progress texts, where it is removed.
  EXPECT_EQ(subtitle(" V0.3.0 "),
            "Ваша версия 0.2.2 больше не поддерживается. Для продолжения работы нужна версия V0.3.0 или новее.");
  const std::string generic =
      "Ваша версия приложения больше не поддерживается. Обновите Orvesta, чтобы продолжить работу.";
  EXPECT_EQ(subtitle(std::nullopt), generic);
  // A minimum version of blanks alone counts as none and gives the general sentence.
  EXPECT_EQ(subtitle("  "), generic);
  // This address is on the expected host, so it is kept with its full path and merely loses its
  // surrounding blanks.
  const std::string html = update_required_page(
      {update::Checking{}, "0.2.2", " https://downloads.example.com/desktop/x.deb ", std::nullopt}, kTexts);
  EXPECT_NE(html.find(R"(href="https://downloads.example.com/desktop/x.deb">Скачать вручную)"), std::string::npos);
  EXPECT_NE(html.find("<title>Нужно обновить приложение</title>"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"ru\">"), std::string::npos);
}

TEST(Pages, ResponseHeaders) {
  const PageResponse response = page_response("<p>x</p>");
  EXPECT_EQ(response.status, 200);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Cache-Control", "no-store"}};
  // Compares vectors, so the order of the headers matters as well as their content.
  EXPECT_EQ(response.headers, want);
  EXPECT_EQ(response.body, "<p>x</p>");
}

}  // namespace
}  // namespace orv::pages
