// The injected bridge script run in a real JavaScript engine (JavaScriptCore, no window): a call
// above the frame's bound is refused before it is posted, in the frame's own words and with its
// size counted as the frame counts it (UTF-8 bytes); a call at the bound is posted. Each call
// is settled by its post's reply; events come through the host's own function body, only with
// the token.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/codec.h"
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

// `receive(key, heads, values)`: the host's function body for events, called as WebKit calls
// it, with its arguments by name; `reply(ok, json)`: the post's promise as WebKit settles it
// with the host's answer text.
void define_host(JSCContext* context) {
    evaluate(context,
             fmt::format(R"JS(
      var receive = new Function("key", "heads", "values", {});
      var replied = (text) => Promise.reject(new Error(text));
      var reply = (ok, json) => replied(ok ? {} + json : {} + json);)JS",
                         json::write(std::string(receive_function())),
                         json::write(answer_text(true, "")), json::write(answer_text(false, ""))));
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
            posted.push(message.length - "0f:".length);
            return reply(true, '"posted"');
          } } } };)JS");
        define_host(context);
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

TEST(BridgeScript, SettlesEachCallWithItsPostsReply) {
    JSCContext* context = jsc_context_new();
    evaluate(context, R"JS(
      globalThis.window = globalThis;
      var posted = [];
      var replies = [];
      window.webkit = { messageHandlers: { tovrinInvoke: { postMessage(message) {
        posted.push(message);
        return new Promise((resolve, reject) => replies.push({ resolve, reject }));
      } } } };)JS");
    define_host(context);
    evaluate(context, bridge_script("0f"));
    evaluate(context, R"JS(
      var outcomes = [];
      for (let i = 0; i < 6; i++) {
        window.tovrinShell.invoke("plugin:probe|say", { i }).then(
            (value) => { outcomes[i] = { ok: value }; },
            (failed) => { outcomes[i] = { failed: failed instanceof Error ? failed.message : failed }; });
      })JS");
    const std::string texts = evaluate(context, "JSON.stringify(posted)");
    auto posted = json::read<std::vector<std::string>>(texts);
    ASSERT_TRUE(posted.has_value()) << texts;
    ASSERT_EQ(posted->size(), 6u);
    for (std::size_t i = 0; i < posted->size(); ++i) {
        auto call = read_posted_call((*posted)[i], "0f");
        ASSERT_TRUE(call.has_value()) << (*posted)[i];
        EXPECT_EQ(*call,
                  fmt::format(
                      R"({{"token":"0f","identifier":"plugin:probe|say","args":{{"i":{}}}}})", i));
    }
    // An answer, a failure as an object and as a text, WebKit's own failure, a reply with no
    // text (WebKit's when the host sent none) and an answer that does not read. Page script
    // cannot put its own event function in place.
    evaluate(context, R"JS(
      try { window.tovrinShell.__receive = () => {}; } catch {}
      try { window.tovrinShell = {}; } catch {}
      try { Object.defineProperty(window.tovrinShell, "__receive", { value() {} }); } catch {}
      const settle = (i, promise) => promise.then(replies[i].resolve, replies[i].reject);
      settle(0, reply(true, '{"area":"settings"}'));
      settle(1, reply(false, '{"code":"io","message":"Could not read."}'));
      settle(2, reply(false, '"a sentence"'));
      settle(3, replied("the web view is gone"));
      settle(4, Promise.resolve(undefined));
      settle(5, reply(true, '{"cut'));)JS");
    EXPECT_EQ(evaluate(context, "JSON.stringify(outcomes.slice(0, 5))"),
              R"([{"ok":{"area":"settings"}},{"failed":{"code":"io","message":"Could not read."}},)"
              R"({"failed":"a sentence"},{"failed":"the web view is gone"},)"
              R"({"failed":"the launcher sent no answer"}])");
    EXPECT_EQ(evaluate(context, "outcomes[5].failed.constructor.name"), "String");
    EXPECT_EQ(evaluate(context, "typeof window.tovrinShell.__receive"), "function");
    g_object_unref(context);
}

TEST(BridgeScript, HandsOverWhatCameTogetherInItsOrder) {
    JSCContext* context = jsc_context_new();
    evaluate(context, R"JS(
      globalThis.window = globalThis;
      var seen = [];
      globalThis.setTimeout = (fn) => {
        try { fn(); } catch (failure) { seen.push("reported " + failure.message); }
      };
      window.webkit = { messageHandlers: { tovrinInvoke: { postMessage() {} } } };)JS");
    define_host(context);
    evaluate(context, bridge_script("0f"));
    // Events of three listeners, one heard once and one that throws: each in its place, the
    // once listener once, and the throw reported without stopping the rest; none without the
    // token.
    evaluate(context, R"JS(
      const shell = window.tovrinShell;
      const every = shell.registerCallback((record) => seen.push("event " + record.n), false);
      const once = shell.registerCallback((record) => seen.push("once " + record.n), true);
      const throwing = shell.registerCallback(() => { throw new Error("listener"); }, false);
      window.tovrinShell.__receive("0e", `${every}`, '{"n":0}');
      receive("0f", `${every},${throwing},${once},${once},${every}`,
              { 0: '{"n":1}', 1: "{}", 2: '{"n":2}', 3: '{"n":3}', 4: '{"n":4}' });
      receive("0f", `${every}`, '{"n":5}');)JS");
    EXPECT_EQ(evaluate(context, "JSON.stringify(seen)"),
              R"(["event 1","reported listener","once 2","event 4","event 5"])");
    g_object_unref(context);
}

TEST(BridgeScript, ReadsOnlyItsOwnPosts) {
    const struct {
        std::string posted;
        std::string_view token;
        std::optional<std::string_view> text;
    } cases[] = {
        {"0f:{}", "0f", "{}"},         {"0f:a:b", "0f", "a:b"},      {"0f:", "0f", ""},
        {"0e:{}", "0f", std::nullopt}, {"0f{}", "0f", std::nullopt}, {":{}", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_posted_call(c.posted, c.token), c.text) << c.posted;
    }
}

}  // namespace
}  // namespace shell::gtk
