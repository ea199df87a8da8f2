// The basic URL parser (a state machine over the input's bytes), the
// serialiser and the accessors.
//
// The machine reads UTF-8 bytes rather than code points: every decision it
// makes looks at ASCII characters only, and every percent-encode set holds
// all non-ASCII code points, so encoding byte by byte gives the same text as
// encoding each code point's UTF-8 form.
#include "local-providers/url/detail.hpp"

#include <algorithm>

#include "local-providers/core/secret.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv::url {
namespace detail {
namespace {

// The C0 controls plus `extra` (and, implicitly, every byte above 0x7E).
constexpr EncodeSet make_set(std::string_view extra) {
  // Value-initialisation leaves every flag false, so a character that neither the loop nor `extra`
  // marks passes through unencoded. "%" is in none of the sets below, so an escape already in the
  // input is not encoded twice.
  EncodeSet set{};
  for (unsigned c = 0; c <= 0x1F; ++c) set.ascii[c] = true;
  // The cast keeps the index non-negative where `char` is signed.
  for (const char c : extra) set.ascii[static_cast<unsigned char>(c)] = true;
  return set;
}

}  // namespace

// Each set is spelled out in full: the special-query set is the query set
// plus "'", the path set is the query set plus "?^`{}", and the userinfo set
// is the path set plus "/:;=@[\]|".
constinit const EncodeSet c0_control_set = make_set("");
constinit const EncodeSet fragment_set = make_set(" \"<>`");
constinit const EncodeSet query_set = make_set(" \"#<>");
constinit const EncodeSet special_query_set = make_set(" \"#<>'");
constinit const EncodeSet path_set = make_set(" \"#<>?^`{}");
constinit const EncodeSet userinfo_set = make_set(" \"#<>?^`{}/:;=@[\\]|");

// Works in one pass and does not decode its own output: "%2541" gives "%41", not "A". A "%"
// without two hex digits after it is copied as it stands, so malformed input is no error. The
// result may hold any byte, including NUL and invalid UTF-8.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    // For "%41" at index 0 the size is 3 and 0 + 2 < 3 holds, so an escape at the very end still
    // decodes, while "%4" falls through to the plain copy.
    if (c == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

using namespace detail;

std::string_view error_text(ParseError error) noexcept {
  switch (error) {
    case ParseError::MissingScheme: return "missing scheme";
    case ParseError::HostMissing: return "missing host";
    case ParseError::InvalidHost: return "invalid host";
    case ParseError::InvalidDomain: return "invalid domain";
    case ParseError::InvalidIpv4: return "invalid IPv4 address";
    case ParseError::InvalidIpv6: return "invalid IPv6 address";
    case ParseError::InvalidPort: return "invalid port";
  }
  // Reached only by a value outside the enumerators.
  return "invalid URL";
}

// Compares exactly, so the scheme must already be in lower case, as the parser stores it. "file"
// is special but has no default port and yields nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "file" ||
         scheme == "ftp";
}

namespace {

// Takes both spellings, "C:" and "C|". The parser rewrites the second to the first when it stores
// the segment, so checks on stored paths use the stricter test below.
constexpr bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
constexpr bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The letter must be a whole segment: "C|/x" and a bare "C:" match, "C:x" does not.
constexpr bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The size test has to come first, because `std::equal` with three iterators reads as many
// characters of `b` as `a` has.
bool ieq(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
// The dot tests also work on a segment that is already percent-encoded: neither "." nor "%" is in
// the path set, so "%2E" reaches them unchanged.
bool is_single_dot(std::string_view s) noexcept { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// The parser is a class so that it may fill the URL's private record.
class Parser {
 public:
  // `base` may be null, and then relative text fails with MissingScheme. The result copies what it
  // takes from `base` and keeps no pointer to it.
  static std::expected<Url, ParseError> run(std::string_view raw, const Url* base);
};

namespace {

// The states of `Parser::run`. One step looks at one byte, or at the end of the input; a state
// that only decides where to go steps the pointer back, so that the next state sees the same byte.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// Strips leading and trailing C0 controls and spaces, removes every tab and
// newline, and makes the text valid UTF-8.
std::string prepare_input(std::string_view raw) {
  // Without the cast, bytes above 0x7F would be negative where `char` is signed, and the ends of
  // non-ASCII text would be trimmed as if they were controls.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Copies the runs between the dropped characters, so "ht\ttp" becomes "http" from two appends.
    // The run after the last one is appended once the loop is over.
    if (raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r') {
      text.append(raw.data() + start, i - start);
      start = i + 1;
    }
  }
  text.append(raw.data() + start, raw.size() - start);
  if (!utf8::is_valid(text)) {
    std::string valid = utf8::lossy(text);
    // The first copy may hold a password, so it is wiped before the repaired text replaces it.
    wipe_string(text);
    text = std::move(valid);
  }
  return text;
}

}  // namespace

// Wipes the parser's scratch texts however the parse ends.
class ScratchGuard {
 public:
  // Holds references, so it must be declared after both strings: locals are destroyed in reverse
  // order, and the wipe then runs while they still exist.
  ScratchGuard(std::string& a, std::string& b) noexcept : a_(a), b_(b) {}
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ~ScratchGuard() {
    wipe_string(a_);
    wipe_string(b_);
  }

 private:
  std::string& a_;
  std::string& b_;
};

// Runs the state machine until a state has handled the end of the input without stepping back.
// `buffer` gathers the piece being read (scheme, userinfo, host, port or path segment), and each
// piece moves into `url` when its delimiter arrives. An error returns at once and the half-filled
// `url` is dropped.
std::expected<Url, ParseError> Parser::run(std::string_view raw, const Url* base) {
  std::string input = prepare_input(raw);
  // Measured after cleaning, since replacing invalid sequences can make the text longer than
  // `raw`. The reserves below depend on this length.
  const std::size_t n = input.size();
  // The buffer never outgrows three bytes per input byte (percent-encoding,
  // "%40" before a second "@"), so it never moves the userinfo it holds.
  std::string buffer;
  buffer.reserve(3 * n + 3);
  const ScratchGuard scratch(input, buffer);
  constexpr int eof = -1;
  // Returns an int so that the end marker, -1, differs from each of the 256 byte values; a byte
  // 0xFF comes back as 255.
  const auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : eof; };
  // remaining starts with `c` (the byte after the pointer)
  const auto next_is = [&](std::size_t p, char c) { return p + 1 < n && input[p + 1] == c; };

  Url url;
  State state = State::SchemeStart;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  const auto shorten_path = [&url]() {
    auto& path = url.path_;
    if (url.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  };
  // Parses the buffer as the URL's host and empties it.
  const auto take_host = [&](bool opaque) -> std::optional<ParseError> {
    auto host = parse_host(buffer, opaque);
    if (!host) return host.error();
    url.host_kind_ = host->kind;
    url.host_text_ = std::move(host->text);
    url.ipv4_ = host->ipv4;
    url.ipv6_ = host->ipv6;
    buffer.clear();
    return std::nullopt;
  };
  const auto copy_host = [&url](const Url& from) {
    url.host_kind_ = from.host_kind_;
    url.host_text_ = from.host_text_;
    url.ipv4_ = from.ipv4_;
    url.ipv6_ = from.ipv6_;
  };
  const auto copy_authority = [&](const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    copy_host(from);
    url.port_ = from.port_;
  };
  const auto begin_query = [&] {
    url.query_ = std::string();
    state = State::Query;
  };
  const auto begin_fragment = [&] {
    url.fragment_ = std::string();
    state = State::Fragment;
  };
  // What ends an authority, a host, a port or a path segment.
  const auto is_delimiter = [&url](int c) {
    return c == eof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\');
  };

  // The pointer may step back to one before the start ("decrease pointer by
  // 1" before the loop increments it), so it is signed.
  for (std::ptrdiff_t p = 0;; ++p) {
    const std::size_t up = static_cast<std::size_t>(p);
    const int c = p < 0 ? eof : at(up);
    // At the end of the input `ch` is just the cast of -1, so the branches below test `c` against
    // `eof` before they rely on `ch`.
    const char ch = static_cast<char>(c);
    // A snapshot from the start of the step. A state that sets the flag itself has to read
    // `url.special_` to see the new value.
    const bool special = url.special_;

    switch (state) {
      case State::SchemeStart:
        if (c != eof && is_ascii_alpha(ch)) {
          buffer.push_back(ascii_lower(ch));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != eof && (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
          buffer.push_back(ascii_lower(ch));
        } else if (c == ':') {
          url.scheme_.assign(buffer);  // not moved: the buffer keeps its room
          buffer.clear();
          url.special_ = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (url.special_ && base && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (next_is(up, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            // An opaque path is one item, present even when the path is empty; the OpaquePath
            // state appends to `path_[0]` without checking.
            url.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What was read was no scheme, so reading restarts at the first byte: "foo/bar" stops at
          // "/" and is read again as relative text. The increment turns -1 into 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        // An opaque path cannot be resolved against, so such a base takes a fragment alone: "#x"
        // against "about:blank" gives "about:blank#x", while "x" or empty text fails.
        if (!base || (base->opaque_path_ && c != '#')) return std::unexpected(ParseError::MissingScheme);
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.special_ = base->special_;
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          begin_fragment();
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && next_is(up, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // `base` is not null here: both states that lead to this one are entered or left only
        // after it was tested.
        url.scheme_ = base->scheme_;
        url.special_ = base->special_;
        // Uses the flag copied just above; `special` still holds the value from before this step.
        if (c == '/' || (url.special_ && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(*base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != eof) {
            url.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // A second slash starts a new authority, so "//h2/x" takes only the scheme from the base.
        // With one slash the base's authority is kept and `path_` is still empty, so the new path
        // replaces the old one.
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is(up, '/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // The earlier "@" turned out to belong to the userinfo, so it is put back in encoded
          // form. For "a@b@h" the user name is "a" after the first "@" and "a%40b" after the
          // second.
          if (at_sign_seen) buffer.insert(0, "%40");
          if (!at_sign_seen) {
            // Room for the whole userinfo encoded, so that neither text moves.
            url.username_.reserve(3 * n);
            url.password_.reserve(3 * n);
          }
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first ":" separates name from password; later ones are data and get
            // encoded, so "u:p:q@h" gives "u" and "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, static_cast<unsigned char>(b),
                           userinfo_set);
          }
          buffer.clear();
        } else if (is_delimiter(c)) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(ParseError::HostMissing);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::Host:
        // A colon inside brackets belongs to an IPv6 address: in "[::1]:80" only the last one
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(ParseError::HostMissing);
          if (const auto error = take_host(!special)) return std::unexpected(*error);
          state = State::Port;
        } else if (is_delimiter(c)) {
          --p;
          if (special && buffer.empty()) return std::unexpected(ParseError::HostMissing);
          if (const auto error = take_host(!special)) return std::unexpected(*error);
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(ch);
        }
        break;

      case State::Port:
        if (c != eof && is_ascii_digit(ch)) {
          buffer.push_back(ch);
        } else if (is_delimiter(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits is refused before the 32-bit
              // value can overflow. Leading zeros do no harm: "00080" is 80.
              if (port > 65535) return std::unexpected(ParseError::InvalidPort);
            }
            const auto fallback = default_port(url.scheme_);
            if (fallback && *fallback == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(ParseError::InvalidPort);
        }
        break;

      case State::File:
        // Set here as well because a relative text with a file base arrives without passing
        // through the Scheme state.
        url.scheme_ = "file";
        url.special_ = true;
        url.host_kind_ = HostKind::Empty;
        url.host_text_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          copy_host(*base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != eof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(up))) {
              shorten_path();
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            copy_host(*base);
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(up)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter quirk: the buffer becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind_ = HostKind::Empty;
            url.host_text_.clear();
            state = State::PathStart;
          } else {
            if (const auto error = take_host(false)) return std::unexpected(*error);
            if (url.host_text_ == "localhost") {
              url.host_kind_ = HostKind::Empty;
              url.host_text_.clear();
            }
            state = State::PathStart;
          }
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (is_delimiter(c)) {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment that ends the path leaves an empty segment behind to keep the trailing
            // slash: "/a/b/.." shortens to "a", then gains "" and reads "/a/".
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.emplace_back(buffer);  // copied: the buffer keeps its room
          }
          buffer.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          // The rest of the segment at once.
          std::size_t end = up + 1;
          while (end < n && !is_delimiter(at(end))) ++end;
          append_encoded(buffer, std::string_view(input).substr(up, end - up), path_set);
          // One before the delimiter, so the loop's increment lands on it and the next step closes
          // the segment.
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c == ' ') {
          // A space before a query or fragment is kept visible, so that
          // serialising never ends the path with a space.
          if (next_is(up, '?') || next_is(up, '#')) {
            url.path_[0] += "%20";
          } else {
            url.path_[0].push_back(' ');
          }
        } else if (c != eof) {
          append_encoded(url.path_[0], static_cast<unsigned char>(ch), c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#') {
          begin_fragment();
        } else if (c != eof) {
          const std::size_t hash = input.find('#', up);
          const std::size_t end = hash == std::string::npos ? n : hash;
          // A "?" inside the query is plain data and stays as written. Only "#" ends the query,
          // and special schemes also encode "'".
          append_encoded(*url.query_, std::string_view(input).substr(up, end - up),
                         special ? special_query_set : query_set);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Fragment:
        if (c != eof) {
          append_encoded(*url.fragment_, std::string_view(input).substr(up), fragment_set);
          p = static_cast<std::ptrdiff_t>(n) - 1;
        }
        break;
    }
    if (p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

std::expected<Url, ParseError> parse(std::string_view input, std::string_view base) {
  // The base is parsed without a base of its own, so it must be absolute. If it fails, its error
  // is reported and `input` is not looked at, even when that is absolute itself.
  const auto parsed_base = Parser::run(base, nullptr);
  if (!parsed_base) return std::unexpected(parsed_base.error());
  return Parser::run(input, &*parsed_base);
}

// Does the full work of a parse and drops the result, so a caller that needs the URL should parse
// once and test that.
bool can_parse(std::string_view input, const Url* base) { return Parser::run(input, base).has_value(); }

// ---- serialisation -----------------------------------------------------------

Url::~Url() {
  wipe_string(username_);
  wipe_string(password_);
}

std::string Url::host() const {
  std::string out = host_text_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

std::optional<std::uint32_t> Url::ipv4() const noexcept {
  // The kind decides, not the value: 0 is both the field's initial value and the address 0.0.0.0.
  if (host_kind_ != HostKind::Ipv4) return std::nullopt;
  return ipv4_;
}

std::optional<Ipv6Address> Url::ipv6() const noexcept {
  if (host_kind_ != HostKind::Ipv6) return std::nullopt;
  return ipv6_;
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  // The slash goes before each segment, so no segments give "", one empty segment gives "/", and
  // "a" followed by "" gives "/a/".
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// The view points into this URL and is valid only until the query is changed or the URL is
// destroyed.
std::optional<std::string_view> Url::query() const noexcept {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

namespace {

// Unlike `prepare_input` it keeps spaces at the ends, so a path set to " x" becomes "/%20x".
std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

void Url::set_pathname(std::string_view raw) {
  if (opaque_path_) return;
  // `rest` is a view into this string, so it has to live as long as the loop below.
  const std::string text = without_tabs_and_newlines(raw);
  path_.clear();
  std::string_view rest = text;
  // The path start state: one leading slash (or backslash, for special
  // schemes) is the path's own.
  const auto is_slash = [this](char c) { return c == '/' || (special_ && c == '\\'); };
  if (special_) {
    if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    // A non-special URL may have no path at all, so empty text leaves `path_` empty. A special URL
    // goes on to the loop, which gives it one empty segment, "/".
    if (rest.empty()) return;
    if (rest.front() == '/') rest.remove_prefix(1);
  }
  std::string buffer;
  // Each pass takes one segment. After a trailing slash one more pass runs on empty text, which is
  // how "a/" gets its final empty segment.
  for (;;) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    buffer.clear();
    append_encoded(buffer, rest.substr(0, end), path_set);
    const bool slash = end < rest.size();
    if (is_double_dot(buffer)) {
      // The same rule as the parser's `shorten_path`: a lone drive letter of a file URL is not
      // popped.
      if (!(scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) && !path_.empty()) {
        path_.pop_back();
      }
      if (!slash) path_.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash) path_.emplace_back();
    } else {
      path_.push_back(buffer);
    }
    if (!slash) break;
    rest.remove_prefix(end + 1);
  }
}

void Url::set_search(std::string_view raw) {
  std::string text = without_tabs_and_newlines(raw);
  // Tested before the "?" is removed: "" drops the query, while "?" gets past and stores an empty
  // one.
  if (text.empty()) {
    query_.reset();
    return;
  }
  std::string_view input = text;
  if (input.front() == '?') input.remove_prefix(1);
  std::string query;
  // Both query sets hold "#", so "a#b" becomes "a%23b" and cannot start a fragment when the URL is
  // serialised.
  append_encoded(query, input, special_ ? special_query_set : query_set);
  query_ = std::move(query);
}

// An absent and an empty query both give "", although `href` writes a "?" for the empty one.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      // A user name alone is written without a colon ("u@h"); a password alone keeps it (":p@h").
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  // Depends on presence, not on content, so a bare "?" or "#" survives parsing and serialising.
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string serialize_origin(const Url& url) {
  const std::string_view scheme = url.scheme();
  if (scheme == "blob") {
    const auto inner = parse(url.pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return serialize_origin(*inner);
    return "null";
  }
  // "file" is missing although it is special: file URLs have the origin "null". `host()` adds a
  // port only when it is not the default one, so equal origins give equal texts.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return std::string(scheme) + "://" + url.host();
  }
  return "null";
}

std::string Url::origin() const { return serialize_origin(*this); }

}  // namespace orv::url
