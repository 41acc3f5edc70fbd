// The injected bridge script run in a real JavaScript engine (JavaScriptCore, no window): a call
// above the frame's bound is refused before it is posted, in the frame's own words and with its
// size counted as the frame counts it (UTF-8 bytes); a call at the bound is posted.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "shell/page_call.h"
#include "shell_gtk/bridge_script.h"

namespace shell::gtk {
namespace {

std::string evaluate(JSCContext* context, const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* exception = jsc_context_get_exception(context)) {
        ADD_FAILURE() << jsc_exception_get_message(exception);
        jsc_context_clear_exception(context);
    }
    char* text = jsc_value_to_string(value);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return result;
}

TEST(BridgeScript, RefusesACallAboveTheFramesBoundBeforePostingIt) {
    // The posted text around the URL; "é" is two bytes, "😀" four (two units), "a" one.
    const std::string head =
        R"({"token":"0f","identifier":"plugin:settings|open_external","args":{"url":")";
    const std::string tail = R"("}})";
    const std::size_t rest = max_page_call_bytes - head.size() - tail.size();
    const struct {
        const char* name;
        std::size_t two, four;  // how many "é" and "😀"; "a" fills the rest
        std::size_t over;       // bytes above the bound
    } cases[] = {
        {"ASCII at the bound", 0, 0, 0},
        {"ASCII one byte above", 0, 0, 1},
        {"two-byte characters at the bound", rest / 4, 0, 0},
        {"two-byte characters one byte above", rest / 4, 0, 1},
        {"surrogate pairs at the bound", 0, rest / 8, 0},
        {"surrogate pairs one byte above", 0, rest / 8, 1},
        {"far above", 0, 0, 100 << 20},
    };
    for (const auto& c : cases) {
        const std::size_t ascii = rest - 2 * c.two - 4 * c.four + c.over;
        JSCContext* context = jsc_context_new();
        evaluate(context, R"JS(
          globalThis.window = globalThis;
          var posted = [];
          window.webkit = { messageHandlers: { tovrinInvoke: { postMessage(message) {
            posted.push(message.length);
            return Promise.resolve(JSON.stringify({ ok: true, value: "posted" }));
          } } } };)JS");
        evaluate(context, bridge_script("0f"));
        evaluate(context, fmt::format(R"JS(
          var outcome = "pending";
          const url = "é".repeat({}) + "😀".repeat({}) + "a".repeat({});
          window.tovrinShell.invoke("plugin:settings|open_external", {{ url }})
            .then((value) => {{ outcome = {{ ok: value }}; }}, (failed) => {{ outcome = {{ failed }}; }});
          )JS",
                                      c.two, c.four, ascii));
        const std::string seen = evaluate(context, "JSON.stringify({ outcome, posted })");
        std::string expected;
        if (c.over == 0) {
            expected = R"({"outcome":{"ok":"posted"},"posted":[)" +
                       std::to_string(max_page_call_bytes - c.two - 2 * c.four) + "]}";
        } else {
            const std::string refusal = fmt::format(
                too_large_call_format, max_page_call_bytes + c.over, max_page_call_bytes);
            // The frame refuses the same text in the same words.
            std::string text = head;
            for (std::size_t i = 0; i < c.two; ++i) {
                text += "é";
            }
            for (std::size_t i = 0; i < c.four; ++i) {
                text += "😀";
            }
            text.append(ascii, 'a');
            text += tail;
            ASSERT_EQ(text.size(), max_page_call_bytes + c.over) << c.name;
            EXPECT_EQ(read_page_call(text).error(), refusal) << c.name;
            expected = R"({"outcome":{"failed":")" + refusal + R"("},"posted":[]})";
        }
        EXPECT_EQ(seen, expected) << c.name;
        g_object_unref(context);
    }
}

}  // namespace
}  // namespace shell::gtk
