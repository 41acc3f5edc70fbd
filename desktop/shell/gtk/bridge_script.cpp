// The page's side of the command and event bridge, as the text of the script injected into the
// top frame.
#include "shell_gtk/bridge_script.h"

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
    // Calls go out as JSON text, and the host answers each through its post's reply, as a text
    // (answer_text): the value as the command gave it, or a failure the promise rejects with as
    // it is (an object or a text). No answer is a value of a script engine, whose life WebKit
    // and the host would judge differently. Events come with `__receive` (receive_function).
    // `invoke` is async so that an argument JSON cannot write (too deep, a cycle, a throwing
    // getter) rejects the promise rather than throwing at the caller. A call above the frame's
    // bound is refused here, before it is posted: the window would otherwise copy and measure every
    // byte of it on its own thread, with every call behind it waiting. Its size is counted as the
    // frame counts it, in UTF-8 bytes (JSON.stringify leaves no lone surrogate; a pair is four
    // bytes).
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
  const then = Promise.prototype.then;
  const answerMark = )JS";
    script += json::write(std::string(answer_mark));
    script += R"JS(;
  const failureMark = )JS";
    script += json::write(std::string(failure_mark));
    script += R"JS(;
  const callbacks = new Map();
  let nextCallback = 1;
  // The answer comes back as the text of the post's reply (WebKit's promise of the post rejects
  // with it): the answer's JSON after its mark. Anything else is WebKit's own failure, which
  // the call rejects with as it is.
  const settle = (resolve, reject) => (failure) => {
    const text = failure?.message;
    const ok = typeof text === "string" && text.startsWith(answerMark);
    if (!ok && !(typeof text === "string" && text.startsWith(failureMark))) {
      reject(failure);
      return;
    }
    let value;
    try {
      value = parse(text.slice((ok ? answerMark : failureMark).length));
    } catch (unread) {
      reject(unread);
      return;
    }
    if (ok) resolve(value);
    else reject(value);
  };
  const shell = {
    async invoke(identifier, args) {
      const message = stringify({ token, identifier, args: args === undefined ? {} : args });
      if (message.length > maxCallBytes / 3) {
        const bytes = utf8Bytes(message);
        if (bytes > maxCallBytes) throw tooLarge(bytes);
      }
      return new Promise((resolve, reject) => {
        then.call(post.postMessage(token + ":" + message),
                  () => reject(new Error("the launcher sent no answer")), settle(resolve, reject));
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
  // The events the host hands the page in one turn, in the order they came: `heads` names
  // each one's callback, comma-separated, `values` holds their JSON texts under their places
  // ("0", "1", ...) or is a lone event's text. Only the host knows the token. A listener that
  // throws is reported on its own, and the events after it are still handed over.
  Object.defineProperty(shell, "__receive", {
    value(key, heads, values) {
      if (key !== token) return;
      const items = heads.split(",");
      if (typeof values === "string") values = [values];
      for (let i = 0; i < items.length; i++) {
        const entry = callbacks.get(Number(items[i]));
        if (!entry) continue;
        if (entry.once) callbacks.delete(Number(items[i]));
        try {
          entry.fn(parse(values[i]));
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

std::optional<std::string_view> read_posted_call(std::string_view posted, std::string_view token) {
    // Without a token no post can be told from page script's.
    if (token.empty() || !posted.starts_with(token) || posted.substr(token.size(), 1) != ":") {
        return std::nullopt;
    }
    return posted.substr(token.size() + 1);
}

std::string answer_text(bool ok, std::string json) {
    json.insert(0, ok ? answer_mark : failure_mark);
    return json;
}

const char* receive_function() {
    return "window.tovrinShell.__receive(key, heads, values);";
}

}  // namespace shell::gtk
