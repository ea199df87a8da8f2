// The scripts the assistant's browser actions run in the page. Each opens
// with a tag comment naming it, so a page that watches what runs in it can
// tell them apart. Those that take arguments are function expressions:
// script_call writes the call, each argument a JSON literal, so nothing the
// service sends is ever read as script text.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace orv::cdp {

inline constexpr std::string_view kInfoScript =
    "/*orvesta:info*/({url: location.href, title: (document.title || '').slice(0, 1024)})";
inline constexpr std::string_view kReadyScript = "/*orvesta:ready*/document.readyState";
inline constexpr std::string_view kFoundScript = "/*orvesta:found*/((s) => document.querySelector(s) !== null)";
inline constexpr std::string_view kScrollScript =
    "/*orvesta:scroll*/((dy) => { window.scrollBy(0, dy); return window.scrollY; })";
inline constexpr std::string_view kPointScript =
    "/*orvesta:point*/((s) => { const e = document.querySelector(s); if (!e) return null; "
    "e.scrollIntoView({block: 'center', inline: 'center'}); const r = e.getBoundingClientRect(); "
    "return {x: r.left + r.width / 2, y: r.top + r.height / 2, visible: r.width > 0 && r.height > 0}; })";
inline constexpr std::string_view kReadScript =
    "/*orvesta:read*/((s, limit) => { const e = s === null ? document.body : document.querySelector(s); "
    "if (!e) return null; const text = e.innerText || e.textContent || ''; "
    "return {text: text.slice(0, limit), cut: text.length > limit}; })";
// "missing", "sensitive" (a password, card or one-time-code field, left
// untouched), "ok" once the element has the focus and its content is
// selected, else "unfocusable".
inline constexpr std::string_view kFocusScript =
    "/*orvesta:focus*/((s) => { const e = document.querySelector(s); if (!e) return 'missing'; "
    "const type = (e.getAttribute('type') || '').toLowerCase(); "
    "const fill = (e.getAttribute('autocomplete') || '').toLowerCase(); "
    "if (type === 'password' || /(^|\\s)(cc-|current-password|new-password|one-time-code)/.test(fill)) "
    "return 'sensitive'; "
    "e.scrollIntoView({block: 'center'}); e.focus(); "
    "if (typeof e.select === 'function') { e.select(); } "
    "else if (e.isContentEditable) { const range = document.createRange(); range.selectNodeContents(e); "
    "const selection = window.getSelection(); selection.removeAllRanges(); selection.addRange(range); } "
    "return document.activeElement === e ? 'ok' : 'unfocusable'; })";

// `script` + "(" + the arguments as compact JSON joined by ", " + ")".
// U+2028 and U+2029 are written as escapes, which JSON and every script
// engine read alike.
std::string script_call(std::string_view script, std::initializer_list<boost::json::value> arguments);

}  // namespace orv::cdp
