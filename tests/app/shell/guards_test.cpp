// The window guards' decisions as tables: where the window may go, what goes
// to the person's browser, which downloads are taken and under which name.
#include "app/shell/guards.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace orv::shell {
namespace {

namespace fs = std::filesystem;

// The three hosts are set by position: the chat site, the sign-in site and the downloads site. The
// window may load the first two, while the third only matters once an update is required. Every
// table below relies on this order.
const GuardHosts kHosts{"chat.example.com", "accounts.example.com", "downloads.example.com"};

// Flattens the verdict variant into one string, so a table row can compare the kind and the
// outgoing address in a single check. Whatever is neither Allow nor OpenOutside reads as "refuse",
// so a further alternative in the variant would need its own branch here.
std::string verdict_text(const NavigationVerdict& v) {
  if (std::holds_alternative<Allow>(v)) return "allow";
  if (const auto* o = std::get_if<OpenOutside>(&v)) return "outside " + o->url;
  return "refuse";
}

// An https address of exactly `bytes` bytes on another public site.
std::string address_of_length(std::size_t bytes) {
  // This prefix is 20 bytes long, so `bytes` must be at least 20: the subtraction below is
  // unsigned and would wrap to a huge count. For 2048 it appends 2028 letters.
  std::string text = "https://example.org/";
  text.append(bytes - text.size(), 'a');
  return text;
}

// An "outside" row also checks that the address is handed on unchanged, including its port. The
// chat host on port 8443 counts as another public site rather than the chat site, and the same
// host over http is refused outright. The two generated rows pin the length limit: 2048 bytes may
// leave, 2049 may not.
TEST(NavigationAllowed, WhileUsable) {
  struct Case {
    std::string url;
    std::string verdict;
  };
  const Case cases[] = {
      {"https://chat.example.com/c/1?q=2#top", "allow"},
      {"https://chat.example.com/", "allow"},
      {"http://chat.example.com/", "refuse"},
      {"https://chat.example.com:8443/", "outside https://chat.example.com:8443/"},
      {"https://user@chat.example.com/", "refuse"},
      {"https://user:pw@example.org/", "refuse"},
      {"https://accounts.example.com/signin", "allow"},
      {"https://sub.chat.example.com/", "outside https://sub.chat.example.com/"},
      {"orvesta-offline://localhost/retry", "allow"},
      {"orvesta-offline://localhost/update-required?s=1", "allow"},
      {"orvesta-offline://u@localhost/retry", "refuse"},
      {"orvesta-offline://other/retry", "refuse"},
      // The http form would be whatever listens on loopback port 80.
      {"http://orvesta-offline.localhost/retry", "refuse"},
      {"about:blank", "allow"},
      {"about:srcdoc", "allow"},
      {"about:config", "refuse"},
      {"https://example.org/page", "outside https://example.org/page"},
      {"https://example.org:444/page", "outside https://example.org:444/page"},
      {"https://localhost/", "refuse"},
      {"https://localhost./", "refuse"},
      {"https://app.localhost/", "refuse"},
      {"https://nas.local/", "refuse"},
      {"https://nas.local./", "refuse"},
      {"https://intranet/", "refuse"},
      {"https://intranet./", "refuse"},
      {"https://127.0.0.1/", "refuse"},
      {"https://[::1]/", "refuse"},
      {"https://8.8.8.8/", "refuse"},
      {"http://example.org/", "refuse"},
      {"mailto:someone@example.org", "refuse"},
      {"data:text/html,hi", "refuse"},
      {"javascript:alert(1)", "refuse"},
      {"file:///etc/passwd", "refuse"},
      {"not a url", "refuse"},
      {address_of_length(2048), "outside " + address_of_length(2048)},
      {address_of_length(2049), "refuse"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_text(navigation_allowed(c.url, false, kHosts)), c.verdict) << c.url;
}

// The same function with the flag set, where the chat and accounts sites lose the access they have
// in the table above. The page's path must match exactly apart from a query, so a trailing slash
// is already refused. The downloads host is accepted only under /desktop/ and on the default port,
// and it still opens outside instead of in the window.
TEST(NavigationAllowed, WhileAnUpdateIsRequired) {
  struct Case {
    std::string url;
    std::string verdict;
  };
  const Case cases[] = {
      {"orvesta-offline://localhost/update-required", "allow"},
      {"orvesta-offline://localhost/update-required?s=3", "allow"},
      {"orvesta-offline://localhost/update-required/retry", "allow"},
      {"orvesta-offline://localhost/update-required/", "refuse"},
      {"orvesta-offline://localhost/retry", "refuse"},
      {"orvesta-offline://localhost/offline", "refuse"},
      {"https://chat.example.com/", "refuse"},
      {"https://accounts.example.com/", "refuse"},
      {"https://downloads.example.com/desktop/linux/app.deb", "outside https://downloads.example.com/desktop/linux/app.deb"},
      {"https://downloads.example.com/desktop/", "outside https://downloads.example.com/desktop/"},
      {"https://downloads.example.com/other", "refuse"},
      {"https://downloads.example.com:444/desktop/", "refuse"},
      {"https://example.org/", "refuse"},
      {"about:blank", "refuse"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_text(navigation_allowed(c.url, true, kHosts)), c.verdict) << c.url;
}

// The result is the address for the browser, or nothing. There is no "allow" here: a chat address
// that navigation_allowed would load in place is sent outside, and about:blank, also allowed
// there, gives nothing. With the flag set, only the downloads address remains.
TEST(NewWindow, OpensOnlyWhatMayLeaveAndNeverAWindow) {
  struct Case {
    std::string url;
    bool update_required;
    std::optional<std::string> outside;
  };
  const Case cases[] = {
      // A chat-site link in a new window goes to the browser like any other.
      {"https://chat.example.com/share/1", false, "https://chat.example.com/share/1"},
      {"https://example.org/x", false, "https://example.org/x"},
      {"https://example.org:8443/x", false, "https://example.org:8443/x"},
      {"http://example.org/x", false, std::nullopt},
      {"about:blank", false, std::nullopt},
      {"", false, std::nullopt},
      {"https://localhost./", false, std::nullopt},
      {"https://example.org/x", true, std::nullopt},
      {"https://downloads.example.com/desktop/app.deb", true, "https://downloads.example.com/desktop/app.deb"},
  };
  for (const auto& c : cases) EXPECT_EQ(new_window_target(c.url, c.update_required, kHosts), c.outside) << c.url;
}

// A blob is judged by the origin written after "blob:", with scheme, host and port all compared.
// That is why the chat host on port 8443 or over http fails in both the direct and the blob form.
// "blob:null/" carries no origin that could match.
TEST(Downloads, OnlyFromTheChatSite) {
  struct Case {
    std::string source;
    bool allowed;
  };
  const Case cases[] = {
      {"https://chat.example.com/files/report.pdf", true},
      {"blob:https://chat.example.com/4b6c1f1e-9f1c-4d1a-9c1e-1b2f3a4d5e6f", true},
      {"blob:https://frame.example.net/4b6c1f1e-9f1c-4d1a-9c1e-1b2f3a4d5e6f", false},
      {"blob:https://chat.example.com:8443/x", false},
      {"blob:http://chat.example.com/x", false},
      {"blob:null/x", false},
      {"data:text/plain,hello", false},
      {"http://chat.example.com/file", false},
      {"https://chat.example.com:8443/file", false},
      {"https://example.org/file", false},
      {"https://u@chat.example.com/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(download_source_allowed(c.source, kHosts), c.allowed) << c.source;
}

// Each test gets a new folder, since the framework builds a new fixture object per test. Files
// left by one test therefore cannot shift the numbers another expects.
class DownloadNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orv-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Proposes the name under an unrelated directory, so the parent check shows that only the last
  // part of the proposed path is used. That check does not stop the helper: the name is still
  // returned and compared by the caller.
  std::string name_for(const std::string& proposed) {
    auto path = unique_download_path(folder_, fs::path("/somewhere") / proposed);
    if (!path) return "(none)";
    EXPECT_EQ(path->parent_path(), folder_);
    return path->filename().string();
  }
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next name is asked for.
  void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }
  fs::path folder_;
};

TEST_F(DownloadNames, CleanedAndMadeHarmless) {
  struct Case {
    std::string proposed;
    std::string saved;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"setup.EXE", "setup.EXE.txt"},
      {"run.sh", "run.sh.txt"},
      {"CON.txt", "_CON.txt"},
      {"nul", "_nul"},
      {"com1.tar.gz", "_com1.tar.gz"},
      {"lpt9 .txt", "_lpt9.txt"},
      {"console.txt", "console.txt"},
      {"...", "download"},
      {" . ", "download"},
      {"a:b?.png", "a_b_.png"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"dir\\inner\\name.txt", "name.txt"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      // The marks that make a name read backwards.
      {"invoice\u202Efdp.exe", "invoice_fdp.exe.txt"},
      {"a\u200Eb\u2066c.txt", "a_b_c.txt"},
      {".bashrc", "bashrc"},
      {"  spaced name.txt  ", "spaced name.txt"},
      // Longer than 16 bytes after the dot, yet risky: still made harmless.
      {"open.settingcontent-ms", "open.settingcontent-ms.txt"},
      {"open.SettingContent-MS", "open.SettingContent-MS.txt"},
      {"name.abcdefghijklmnopq", "name.abcdefghijklmnopq"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_for(c.proposed), c.saved) << c.proposed;
  // Joining an empty name leaves "/somewhere/", which has no file name at all, so the fallback
  // name is used.
  EXPECT_EQ(name_for(""), "download");
}

TEST_F(DownloadNames, LongNamesAreCutAtACharacterBoundary) {
  // 300 bytes without an extension: at most 200, whole characters, and
  // the dots and spaces the cut leaves at the end are dropped.
  std::string long_name(197, 'a');
  // These four bytes follow 197 letters: space and dot are bytes 198 and 199, and the two-byte
  // character takes 200 and 201. A limit of 200 has to step back to 199, after which the dot and
  // space go too, leaving 197.
  long_name += " .\xC3\xA9";  // the cut falls inside "é"
  // Brings the total to 300 bytes. The 101 bytes after the dot are not kept as an extension, as
  // the expected result shows.
  long_name.append(300 - long_name.size(), 'b');
  const std::string saved = name_for(long_name);
  EXPECT_EQ(saved, std::string(197, 'a'));

  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";
  const std::string cut = name_for(two_byte);
  // 150 characters of two bytes make 300 bytes. Exactly 100 of them fit in 200, so no byte is
  // given up at the boundary.
  EXPECT_EQ(cut.size(), 200u);

  // With an extension, the name part keeps 199 bytes minus the extension's.
  const std::string with_ext = name_for(std::string(300, 'c') + ".pdf");
  // 199 minus the three letters of "pdf" leaves 196, and with the dot and extension the whole name
  // is again 200 bytes.
  EXPECT_EQ(with_ext, std::string(196, 'c') + ".pdf");
}

TEST_F(DownloadNames, ClashesTakeTheNextNumber) {
  touch("report.pdf");
  touch("report (1).pdf");
  // The number goes before the extension and counts up from 1, so with the plain name and (1)
  // taken, (2) is the first free one.
  EXPECT_EQ(name_for("report.pdf"), "report (2).pdf");
  touch("download");
  // Cleaning comes before the clash check: "..." turns into "download", which is taken, and the
  // number goes at the end because there is no extension.
  EXPECT_EQ(name_for("..."), "download (1)");
  // A dangling link is taken: it is not followed to its free target.
  fs::create_symlink(folder_ / "nowhere", folder_ / "link.txt");
  EXPECT_EQ(name_for("link.txt"), "link (1).txt");
}

TEST_F(DownloadNames, AThousandClashesGiveNoPath) {
  std::set<std::string> asked;
  // Stands in for the check on disk and reports every candidate as taken, so the search runs to
  // its limit without a thousand real files.
  auto all_taken = [&](const fs::path& p) {
    asked.insert(p.filename().string());
    return true;
  };
  EXPECT_EQ(unique_download_path(folder_, "/x/a.txt", all_taken), std::nullopt);
  // The plain name plus the numbers 1 to 999 make 1000. The set keeps distinct names only, so this
  // also shows that the search tried a thousand different ones.
  EXPECT_EQ(asked.size(), 1000u);
  EXPECT_TRUE(asked.contains("a.txt"));
  EXPECT_TRUE(asked.contains("a (999).txt"));
}

TEST_F(DownloadNames, HandlersOpenOutsideAndSaveIntoTheFolder) {
  // Shared with the guards, so the store further down changes their decisions without building
  // them again.
  auto update_required = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> opened;
  std::optional<fs::path> folder = folder_;
  // Both callbacks capture by reference: the test reads `opened` after each step and changes
  // `folder` between calls, so the guards must ask for the folder on each download.
  Guards guards(update_required, kHosts, [&](const std::string& url) { opened.push_back(url); }, [&] { return folder; });

  EXPECT_TRUE(guards.on_navigation("https://chat.example.com/"));
  EXPECT_FALSE(guards.on_navigation("https://example.org/"));
  EXPECT_FALSE(guards.on_navigation("http://localhost/"));
  guards.on_new_window("https://chat.example.com/x");
  // on_navigation returns false both for an address sent outside and for one refused, so only this
  // list tells them apart. The localhost address is missing from it because it was dropped.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/", "https://chat.example.com/x"}));

  // The name is taken at once by an empty file that the download may fill;
  // the same name again takes the next number.
  const auto requested = [&](std::string source, std::string proposed) {
    // The destination works in both directions: it goes in as the proposed path and comes back as
    // the chosen one. `reserved` starts false so that a true value afterwards must come from the
    // guards.
    return webview::DownloadEvent{.stage = webview::DownloadEvent::Stage::Requested,
                                  .source_url = std::move(source),
                                  .destination = std::move(proposed),
                                  .succeeded = false,
                                  .reserved = false};
  };
  auto event = requested("https://chat.example.com/f", "/home/someone/Downloads/a:b.txt");
  EXPECT_TRUE(guards.on_download(event));
  EXPECT_EQ(event.destination, (folder_ / "a_b.txt").string());
  EXPECT_TRUE(event.reserved);
  EXPECT_TRUE(fs::is_regular_file(folder_ / "a_b.txt"));
  EXPECT_EQ(fs::file_size(folder_ / "a_b.txt"), 0u);
  auto again = requested("blob:https://chat.example.com/1", "/x/a:b.txt");
  EXPECT_TRUE(guards.on_download(again));
  // The first download has not written a byte, yet its empty file already holds the name, so two
  // downloads running at once cannot share a path.
  EXPECT_EQ(again.destination, (folder_ / "a_b (1).txt").string());

  auto data = requested("data:text/plain,x", "/x/d.txt");
  EXPECT_FALSE(guards.on_download(data));
  // A refused source must leave no empty file behind, so the source has to be judged before a name
  // is taken.
  EXPECT_FALSE(fs::exists(folder_ / "d.txt"));
  // No download folder, or a relative one: refused.
  folder.reset();
  // This event was accepted earlier and its source is still the chat site, so the folder is what
  // causes the refusal here and in the next two checks.
  EXPECT_FALSE(guards.on_download(event));
  folder = fs::path("Downloads");
  EXPECT_FALSE(guards.on_download(event));
  // A folder that cannot be written: no name can be taken.
  folder = folder_ / "missing";
  EXPECT_FALSE(guards.on_download(event));

  // While an update is required nothing is downloaded, and only the
  // update's download address leaves.
  folder = folder_;
  // The working folder is put back before this, so the refusal below comes from the flag and not
  // from the folder.
  update_required->store(true);
  auto late = requested("https://chat.example.com/f", "/x/late.txt");
  EXPECT_FALSE(guards.on_download(late));
  EXPECT_FALSE(fs::exists(folder_ / "late.txt"));
  webview::DownloadEvent finished{.stage = webview::DownloadEvent::Stage::Finished, .source_url = "", .destination = "", .succeeded = true, .reserved = false};
  EXPECT_FALSE(guards.on_download(finished));
  // Emptied so that the last check lists only what leaves while the update is required.
  opened.clear();
  guards.on_new_window("https://example.org/");
  // False here means the window stays where it is, although the address itself does go to the
  // browser.
  EXPECT_FALSE(guards.on_navigation("https://downloads.example.com/desktop/"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://downloads.example.com/desktop/"}));
}

}  // namespace
}  // namespace orv::shell
