// The page's side of the command and event bridge, as the text of the script injected into the
// top frame.
#include "shell_gtk/bridge_script.h"

#include <charconv>
#include <string>

#include "json/codec.h"
#include "shell/page_call.h"

namespace shell::gtk {
namespace {

// A script expression giving the frame's refusal of a call of `bytes` bytes, made from the
// frame's own text so that the page refuses in exactly the frame's words.
std::string too_large_expression(std::string_view bytes, std::string_view bound) {
    std::string_view rest = too_large_call_format;
    std::string expression;
    for (std::string_view value : {bytes, bound}) {
        const auto hole = rest.find("{}");
        expression += json::write(std::string(rest.substr(0, hole)));
        expression += " + ";
        expression += value;
        expression += " + ";
        rest.remove_prefix(hole + 2);
    }
    expression += json::write(std::string(rest));
    return expression;
}

}  // namespace

std::string bridge_script(std::string_view token) {
    // Calls go out as JSON text, each under a number of its own, and the host answers by that
    // number with `__receive` (receive_function): the value as the command gave it, or a failure
    // the promise rejects with as it is (an object or a text). No answer is a value the engine
    // made for the post, whose life WebKit and the host would judge differently. `invoke` is
    // async so that an argument JSON cannot write (too deep, a cycle, a throwing getter) rejects
    // the promise rather than throwing at the caller. A call above the frame's bound is refused
    // here, before it is posted: the window would otherwise copy and measure every byte of it on
    // its own thread, with every call behind it waiting. Its size is counted as the frame counts
    // it, in UTF-8 bytes (JSON.stringify leaves no lone surrogate; a pair is four bytes).
    std::string script = R"JS((() => {
  const token = ")JS";
    script += token;
    script += R"JS(";
  const maxCallBytes = )JS";
    script += std::to_string(max_page_call_bytes);
    script += R"JS(;
  const utf8Bytes = (text) => {
    let bytes = text.length;
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      if (unit >= 0x80) bytes += unit < 0x800 || (unit >= 0xd800 && unit < 0xe000) ? 1 : 2;
    }
    return bytes;
  };
  const tooLarge = (bytes) => )JS";
    script += too_large_expression("bytes", "maxCallBytes");
    script += R"JS(;
  // Taken before any page script runs: the token passes through them.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const post = window.webkit.messageHandlers.tovrinInvoke;
  const callbacks = new Map();
  let nextCallback = 1;
  const waiting = new Map();
  // Numbers start at a random point, so that an answer meant for a page loaded before this one
  // would name no call of this one.
  let nextCall = Math.floor(Math.random() * 2 ** 52);
  const shell = {
    async invoke(identifier, args) {
      const message = stringify({ token, identifier, args: args === undefined ? {} : args });
      if (message.length > maxCallBytes / 3) {
        const bytes = utf8Bytes(message);
        if (bytes > maxCallBytes) throw tooLarge(bytes);
      }
      const id = nextCall++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        post.postMessage(token + ":" + id + ":" + message);
      });
    },
    registerCallback(fn, once) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once: !!once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    unregisterListener(_event, _eventId) {
      // Listeners live in the core; "plugin:event|unlisten" removes them there.
    },
  };
  const deliver = (id, argument) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(parse(argument));
  };
  const answer = (id, ok, value) => {
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    let answer;
    try {
      answer = parse(value);
    } catch (failure) {
      call.reject(failure);
      return;
    }
    if (ok) call.resolve(answer);
    else call.reject(answer);
  };
  // What the host hands the page in one turn, in the order it came: `heads` names each item
  // ("a" and a call's number for an answer, "f" for a failure, "e" and a callback for an
  // event), `values` holds their JSON texts under their places ("0", "1", ...) or is a lone
  // item's text. Only the host knows the token: page script cannot settle a call with an
  // answer of its own. A listener that throws is reported on its own, and the items after it
  // are still handed over.
  Object.defineProperty(shell, "__receive", {
    value(key, heads, values) {
      if (key !== token) return;
      const items = heads.split(",");
      if (typeof values === "string") values = [values];
      for (let i = 0; i < items.length; i++) {
        const kind = items[i][0];
        const id = Number(items[i].slice(1));
        try {
          if (kind === "e") deliver(id, values[i]);
          else answer(id, kind === "a", values[i]);
        } catch (failure) {
          setTimeout(() => { throw failure; });
        }
      }
    },
  });
  Object.freeze(shell);
  Object.defineProperty(window, "tovrinShell", { value: shell, writable: false, configurable: false });
})();
)JS";
    return script;
}

std::optional<PostedCall> read_posted_call(std::string_view posted, std::string_view token) {
    // Without a token no post can be told from page script's.
    if (token.empty() || !posted.starts_with(token) || posted.substr(token.size(), 1) != ":") {
        return std::nullopt;
    }
    posted.remove_prefix(token.size() + 1);
    const auto colon = posted.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 16) {
        return std::nullopt;
    }
    PostedCall call;
    const char* end = posted.data() + colon;
    // A number the page's script counts exactly: below 2^53.
    const auto read = std::from_chars(posted.data(), end, call.id);
    if (read.ec != std::errc() || read.ptr != end || call.id >= (std::uint64_t{1} << 53)) {
        return std::nullopt;
    }
    call.text = posted.substr(colon + 1);
    return call;
}

const char* receive_function() {
    return "window.tovrinShell.__receive(key, heads, values);";
}

}  // namespace shell::gtk
