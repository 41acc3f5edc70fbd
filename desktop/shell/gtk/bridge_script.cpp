#include "shell_gtk/bridge_script.h"

namespace shell::gtk {

std::string bridge_script(std::string_view token) {
    // Calls go out as JSON text and come back as {"ok", "value"}; a failure rejects with the
    // value exactly as the command gave it (an object or a text). `invoke` is async so that an
    // argument JSON cannot write (too deep, a cycle, a throwing getter) rejects the promise
    // rather than throwing at the caller.
    std::string script = R"JS((() => {
  const token = ")JS";
    script += token;
    script += R"JS(";
  const post = window.webkit.messageHandlers.tovrinInvoke;
  const callbacks = new Map();
  let nextCallback = 1;
  const shell = {
    async invoke(identifier, args) {
      const message = JSON.stringify({ token, identifier, args: args === undefined ? {} : args });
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
