/*
 * Builds the JavaScript that lets a page call native commands and receive channel messages. A
 * page's invoke numbers the call, keeps its promise in a map and fires a DOM event; the
 * isolated-world script adds the origin, posts the call to the native handler and returns the
 * reply as another event, which settles the promise by id. Channel messages start from
 * delivery_script, whose text calls a function the isolated script defines. That script must be
 * listening before the page's first call: an event fired with no listener is lost, and its promise
 * would stay pending.
 */
#include "platform/webview/bridge.hpp"

#include <cstdint>

#include "local-providers/core/json.hpp"

namespace orv::webview::bridge {

// Both scripts are plain ES2017 without dependencies. Event names and the
// channel marker key must match between them and the native side.
std::string page_world_script(const std::vector<std::string>& command_names) {
  std::string names = "[";
  for (const auto& name : command_names) {
    // A length above 1 means a name already follows the bracket, so two names "a" and "b" give
    // ["a","b"] and an empty list gives [].
    if (names.size() > 1) names += ',';
    orv::json::append_escaped(names, name);
  }
  names += ']';
  // The literal stops after the opening parenthesis of the function's call, so it is not valid
  // JavaScript until the command array and the closing parenthesis are appended. Channel ids join
  // 21 and 32 random bits, which keeps them below 2^53 and so exact as JavaScript numbers.
  static const std::string script = R"JS((function (COMMANDS) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ORVESTA__')) return;
  var doc = document;
  var pending = new Map();
  var channels = new Map();
  var nextCall = 0;
  var CHANNEL_KEY = '__orvesta_channel__';

  function randomId() {
    var words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return ((words[0] & 0x1fffff) * 4294967296 + words[1]) || 1;
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError('Channel must be created with new');
    var id;
    do { id = randomId(); } while (channels.has(id));
    Object.defineProperty(this, 'id', { value: id, enumerable: true });
    this.onmessage = typeof onmessage === 'function' ? onmessage : null;
    channels.set(id, this);
  }
  Channel.prototype.close = function () { channels.delete(this.id); };
  Channel.prototype.toJSON = function () { var marker = {}; marker[CHANNEL_KEY] = this.id; return marker; };

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var id = ++nextCall;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(name), args: args === undefined ? {} : args });
      } catch (error) {
        reject('the arguments cannot be sent: ' + (error && error.message));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      doc.dispatchEvent(new CustomEvent('orvesta:invoke', { detail: text }));
    });
  }

  doc.addEventListener('orvesta:answer', function (event) {
    if (typeof event.detail !== 'string') return;
    var answer;
    try { answer = JSON.parse(event.detail); } catch (error) { return; }
    var waiter = pending.get(answer.id);
    if (!waiter) return;
    pending.delete(answer.id);
    if (answer.ok === true) waiter.resolve(answer.value); else waiter.reject(answer.error);
  });

  doc.addEventListener('orvesta:message', function (event) {
    if (typeof event.detail !== 'string') return;
    var message;
    try { message = JSON.parse(event.detail); } catch (error) { return; }
    var channel = channels.get(message.id);
    if (!channel || typeof channel.onmessage !== 'function') return;
    try { channel.onmessage(message.message); } catch (error) { setTimeout(function () { throw error; }); }
  });

  Object.defineProperty(window, '__ORVESTA__', {
    value: Object.freeze({ invoke: invoke, Channel: Channel, commands: Object.freeze(COMMANDS) }),
    writable: false, configurable: false, enumerable: false
  });
})()JS";
  return script + names + ");\n";
}

const std::string& isolated_world_script() {
  // The origin comes from this script's own location, not from the call text. That text is spliced
  // in unquoted, which keeps the envelope valid JSON only because JSON.parse has accepted it
  // first. The parsed id also lets a failed post reject the right promise.
  static const std::string script = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.orvesta;
  if (!handler) return;
  var doc = document;
  var origin = location.origin;

  function answer(text) { doc.dispatchEvent(new CustomEvent('orvesta:answer', { detail: text })); }

  doc.addEventListener('orvesta:invoke', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var id;
    try { id = JSON.parse(text).id; } catch (error) { return; }
    if (typeof id !== 'number') return;
    var message = '{"origin":' + JSON.stringify(origin) + ',"call":' + text + '}';
    handler.postMessage(message).then(function (reply) {
      if (typeof reply === 'string') answer(reply);
    }, function () {
      answer(JSON.stringify({ id: id, ok: false, error: 'the desktop app did not answer' }));
    });
  });

  Object.defineProperty(window, '__orvesta_deliver', {
    value: function (text) { doc.dispatchEvent(new CustomEvent('orvesta:message', { detail: text })); }
  });
})();
)JS";
  return script;
}

std::string allow_pattern(std::string_view origin) { return std::string(origin) + "/*"; }

// `json` must be one complete JSON value, since it is inserted as it stands; the page drops a
// detail it cannot parse.
std::string delivery_script(std::uint64_t channel_id, std::string_view json) {
  std::string detail = "{\"id\":" + std::to_string(channel_id) + ",\"message\":";
  detail += json;
  detail += '}';
  std::string script = "window.__orvesta_deliver(";
  // The whole object is escaped again into a string literal because the page's listener takes only
  // string details and parses them itself. Channel 7 with the message true gives
  // window.__orvesta_deliver("{\"id\":7,\"message\":true}");
  orv::json::append_escaped(script, detail);
  script += ");";
  return script;
}

}  // namespace orv::webview::bridge
