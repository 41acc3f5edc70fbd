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
    // Calls go out as JSON text and come back as {"ok", "value"}; a failure rejects with the
    // value exactly as the command gave it (an object or a text). `invoke` is async so that an
    // argument JSON cannot write (too deep, a cycle, a throwing getter) rejects the promise
    // rather than throwing at the caller. A call above the frame's bound is refused here, before
    // it is posted: the window would otherwise copy and measure every byte of it on its own
    // thread, with every call behind it waiting. Its size is counted as the frame counts it, in
    // UTF-8 bytes (JSON.stringify leaves no lone surrogate; a pair is four bytes).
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
  const post = window.webkit.messageHandlers.tovrinInvoke;
  const callbacks = new Map();
  let nextCallback = 1;
  const shell = {
    async invoke(identifier, args) {
      const message = JSON.stringify({ token, identifier, args: args === undefined ? {} : args });
      if (message.length > maxCallBytes / 3) {
        const bytes = utf8Bytes(message);
        if (bytes > maxCallBytes) throw tooLarge(bytes);
      }
      const reply = JSON.parse(await post.postMessage(message));
      if (reply.ok) return reply.value;
      throw reply.value;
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
  Object.defineProperty(shell, "__deliver", {
    value(id, argument) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(JSON.parse(argument));
    },
  });
  Object.freeze(shell);
  Object.defineProperty(window, "tovrinShell", { value: shell, writable: false, configurable: false });
})();
)JS";
    return script;
}

}  // namespace shell::gtk
