/*
 * Turns untrusted JSON and addresses from the page into checked values, and page loads into JSON
 * for the page. Reading and range checking are separate steps: read_bounds and read_control settle
 * only the form, and physical_rect later decides whether the numbers fit. Addresses go through one
 * parser, both when a command names them and when the panel navigates. The functions keep no
 * state, and a refusal is an empty optional, or an error from physical_rect.
 */
#include "app/browser/panel_rules.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "local-providers/cdp/tools/page_guard.hpp"

namespace orv::browser {

namespace {

// A missing value and one that is not a number both give none. The number is parsed from its
// literal text, which must be used up to the last character.
std::optional<double> read_double(const json::Value* value) {
  const json::Number* number = value ? value->as_number() : nullptr;
  if (!number) return std::nullopt;
  const std::string& text = number->literal;
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A literal beyond the range of a double is refused, not read as infinity.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The order matters: read_bounds takes the matched values by index, 0 for x up to 4 for scale.
constexpr json::FieldSpec kBoundsFields[] = {{.name = "x"}, {.name = "y"}, {.name = "width"}, {.name = "height"}, {.name = "scale"}};

// One side or offset in physical pixels.
std::optional<int> physical(double css, double scale) {
  const double scaled = std::round(css * scale);  // halves away from zero
  // Checked before the cast, since converting a double that int can't hold is undefined. The test
  // sees the rounded value: 16384.4 passes as 16384 and 16384.5 is refused as 16385, while -0.4
  // passes as 0 and -0.5 is refused as -1.
  if (!(scaled >= 0 && scaled <= kMaxPhysical)) return std::nullopt;  // NaN fails both
  return static_cast<int>(scaled);  // -0 becomes 0
}

struct ActionName {
  std::string_view name;
  Action action;
};
constexpr std::array<ActionName, 9> kActions{{
    {"navigate", Action::Navigate},
    {"back", Action::Back},
    {"forward", Action::Forward},
    {"reload", Action::Reload},
    {"bounds", Action::SetBounds},
    {"show", Action::Show},
    {"hide", Action::Hide},
    {"external", Action::External},
    {"close", Action::Close},
}};

}  // namespace

std::optional<Bounds> read_bounds(const json::Value& value) {
  auto fields = json::match_record(value, kBoundsFields, "bounds");
  if (!fields) return std::nullopt;
  std::array<double, 5> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto n = read_double((*fields)[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  return Bounds{.x = numbers[0], .y = numbers[1], .width = numbers[2], .height = numbers[3], .scale = numbers[4]};
}

Result<webview::Rect> physical_rect(const Bounds& bounds) {
  const auto out_of_range = [] { return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kRectangleOutOfRange)); };
  // A scale of exactly 8 is allowed. Zero and negative scales are refused here because physical
  // can't tell them apart: a zero scale would turn each finite side into 0, and a negative one
  // would make negative offsets positive.
  if (!std::isfinite(bounds.scale) || !(bounds.scale > 0) || bounds.scale > kMaxScale) return out_of_range();
  const auto x = physical(bounds.x, bounds.scale);
  if (!x) return out_of_range();
  const auto y = physical(bounds.y, bounds.scale);
  if (!y) return out_of_range();
  const auto width = physical(bounds.width, bounds.scale);
  if (!width) return out_of_range();
  const auto height = physical(bounds.height, bounds.scale);
  if (!height) return out_of_range();
  return webview::Rect{.x = *x, .y = *y, .width = *width, .height = *height};
}

// Goes over the members twice, because "action" may come after the field whose name depends on it.
std::optional<Control> read_control(const json::Value& value) {
  const json::Object* object = value.as_object();
  if (!object) return std::nullopt;
  const json::Value* action_value = nullptr;
  for (const auto& member : *object) {
    if (member.key != "action") continue;
    // A second "action" is refused rather than letting the first or last one win.
    if (action_value) return std::nullopt;
    action_value = &member.value;
  }
  const std::string* name = action_value ? action_value->as_string() : nullptr;
  if (!name) return std::nullopt;
  const ActionName* found = nullptr;
  for (const auto& a : kActions) {
    if (a.name == *name) found = &a;
  }
  if (!found) return std::nullopt;

  // The action's own field, by key; every other key but "action" is refused.
  std::string_view field;
  if (found->action == Action::Navigate) field = "url";
  if (found->action == Action::SetBounds) field = "bounds";
  const json::Value* field_value = nullptr;
  for (const auto& member : *object) {
    if (member.key == "action") continue;
    // Refuses a field for an action that takes none, a wrong key and a repeated one.
    // {"action":"back","url":"x"} fails on the empty field name, {"action":"navigate","bounds":[]}
    // on the key.
    if (field.empty() || member.key != field || field_value) return std::nullopt;
    field_value = &member.value;
  }
  Control control{.action = found->action, .url = {}, .bounds = {}};
  if (field.empty()) return control;
  if (!field_value) return std::nullopt;
  if (found->action == Action::Navigate) {
    const std::string* url = field_value->as_string();
    if (!url) return std::nullopt;
    control.url = *url;
  } else {
    // Only the form is checked; the range is judged by physical_rect when the action is applied.
    auto bounds = read_bounds(*field_value);
    if (!bounds) return std::nullopt;
    control.bounds = *bounds;
  }
  return control;
}

std::optional<std::string> page_address(std::string_view url) {
  auto parsed = cdp::parse_page_url(url);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

// Uses the same parser as page_address, so an address that one accepts is not refused by the
// other.
bool panel_may_load(std::string_view url) { return cdp::parse_page_url(url).has_value(); }

std::string panel_event(const webview::PageLoadEvent& event) {
  json::Writer w;
  w.begin_object();
  w.key("kind").value(event.stage == webview::PageLoadEvent::Stage::Started ? "loading" : "loaded");
  w.key("url").value(event.url);
  w.end_object();
  return w.str();
}

}  // namespace orv::browser
