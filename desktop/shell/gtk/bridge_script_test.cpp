// The injected bridge script run in a real JavaScript engine (JavaScriptCore, no window): a call
// above the frame's bound is refused before it is posted, in the frame's own words and with its
// size counted as the frame counts it (UTF-8 bytes); a call at the bound is posted. Answers come
// back by the call's number through the host's own function body, and only with the token.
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

// `receive(key, heads, values)`: the host's function body, called as WebKit calls it, with its
// arguments by name; `answer(key, id, value)` and `fail(key, id, value)` hand it one answer.
void define_answer(JSCContext* context) {
    evaluate(context, fmt::format(R"JS(
      var receive = new Function("key", "heads", "values", {});
      var answer = (key, id, value) => receive(key, "a" + id, {{ 0: value }});
      var fail = (key, id, value) => receive(key, "f" + id, {{ 0: value }});)JS",
                                  json::write(std::string(receive_function()))));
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
            const [key, id] = message.split(":", 2);
            posted.push(message.length - key.length - id.length - 2);
            answer(key, Number(id), '"posted"');
          } } } };)JS");
        define_answer(context);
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

TEST(BridgeScript, SettlesEachCallOnlyWithTheHostsAnswerForIt) {
    JSCContext* context = jsc_context_new();
    evaluate(context, R"JS(
      globalThis.window = globalThis;
      var posted = [];
      window.webkit = { messageHandlers: { tovrinInvoke: { postMessage(message) {
        posted.push(message);
      } } } };)JS");
    define_answer(context);
    evaluate(context, bridge_script("0f"));
    evaluate(context, R"JS(
      var outcomes = [];
      for (let i = 0; i < 4; i++) {
        window.tovrinShell.invoke("plugin:probe|say", { i }).then(
            (value) => { outcomes[i] = { ok: value }; }, (failed) => { outcomes[i] = { failed }; });
      })JS");
    const std::string texts = evaluate(context, "JSON.stringify(posted)");
    auto posted = json::read<std::vector<std::string>>(texts);
    ASSERT_TRUE(posted.has_value()) << texts;
    ASSERT_EQ(posted->size(), 4u);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < posted->size(); ++i) {
        auto call = read_posted_call((*posted)[i], "0f");
        ASSERT_TRUE(call.has_value()) << (*posted)[i];
        EXPECT_EQ(call->text,
                  fmt::format(
                      R"({{"token":"0f","identifier":"plugin:probe|say","args":{{"i":{}}}}})", i));
        ids.push_back(call->id);
    }
    EXPECT_EQ(ids[1], ids[0] + 1);
    // Page script cannot put its own answer function in place, nor settle a call without the
    // token; an answer for no waiting call, or a second one, changes nothing.
    evaluate(context, fmt::format(R"JS(
      try {{ window.tovrinShell.__receive = () => {{}}; }} catch {{}}
      try {{ window.tovrinShell = {{}}; }} catch {{}}
      try {{ Object.defineProperty(window.tovrinShell, "__receive", {{ value() {{}} }}); }} catch {{}}
      window.tovrinShell.__receive("", "a{0}", {{ 0: '"forged"' }});
      window.tovrinShell.__receive("0e", "a{0}", {{ 0: '"forged"' }});
      answer("0f", {3}, '"no such call"');
      answer("0f", {0}, '{{"area":"settings"}}');
      answer("0f", {0}, '"twice"');
      fail("0f", {1}, '{{"code":"io","message":"Could not read."}}');
      fail("0f", {2}, '"a sentence"');)JS",
                                  ids[0], ids[1], ids[2], ids[3] + 1));
    EXPECT_EQ(evaluate(context, "JSON.stringify(outcomes)"),
              R"([{"ok":{"area":"settings"}},{"failed":{"code":"io","message":"Could not read."}},)"
              R"({"failed":"a sentence"}])");
    evaluate(context, fmt::format(R"(answer("0f", {}, '[1,2]'))", ids[3]));
    EXPECT_EQ(evaluate(context, "JSON.stringify(outcomes[3])"), R"({"ok":[1,2]})");
    g_object_unref(context);
}

TEST(BridgeScript, HandsOverWhatCameTogetherInItsOrder) {
    JSCContext* context = jsc_context_new();
    evaluate(context, R"JS(
      globalThis.window = globalThis;
      var posted = [];
      var seen = [];
      var outcomes = [];
      globalThis.setTimeout = (fn) => {
        try { fn(); } catch (failure) { seen.push("reported " + failure.message); }
      };
      window.webkit = { messageHandlers: { tovrinInvoke: { postMessage(message) {
        posted.push(message.split(":")[1]);
      } } } };)JS");
    define_answer(context);
    evaluate(context, bridge_script("0f"));
    // Two answers and events of three listeners, one heard once and one that throws: each in
    // its place, the once listener once, and the throw reported without stopping the rest.
    evaluate(context, R"JS(
      const shell = window.tovrinShell;
      const every = shell.registerCallback((record) => seen.push("event " + record.n), false);
      const once = shell.registerCallback((record) => seen.push("once " + record.n), true);
      const throwing = shell.registerCallback(() => { throw new Error("listener"); }, false);
      for (let i = 0; i < 2; i++) {
        shell.invoke("plugin:probe|say", { i }).then((value) => { outcomes[i] = "answer " + value; },
                                                     (failed) => { outcomes[i] = "failed " + failed; });
      }
      receive("0f", `e${every},a${posted[1]},e${throwing},e${once},f${posted[0]},e${once},e${every}`,
              { 0: '{"n":1}', 1: '"second"', 2: "{}", 3: '{"n":2}', 4: '"first"', 5: '{"n":3}',
                6: '{"n":4}' });)JS");
    EXPECT_EQ(evaluate(context, "JSON.stringify({ seen, outcomes })"),
              R"({"seen":["event 1","reported listener","once 2","event 4"],)"
              R"("outcomes":["failed first","answer second"]})");
    g_object_unref(context);
}

TEST(BridgeScript, ReadsOnlyItsOwnPosts) {
    const std::string id_limit = std::to_string(std::uint64_t{1} << 53);
    const struct {
        std::string posted;
        std::string_view token;
        std::optional<std::uint64_t> id;
        std::string_view text;
    } cases[] = {
        {"0f:12:{}", "0f", 12, "{}"},
        {"0f:0:a:b", "0f", 0, "a:b"},
        {"0f:9007199254740991:", "0f", 9007199254740991u, ""},
        {"0f:" + id_limit + ":{}", "0f", std::nullopt, {}},
        {"0e:12:{}", "0f", std::nullopt, {}},
        {"0f12:{}", "0f", std::nullopt, {}},
        {"0f::{}", "0f", std::nullopt, {}},
        {"0f:+1:{}", "0f", std::nullopt, {}},
        {"0f:-1:{}", "0f", std::nullopt, {}},
        {"0f:1e3:{}", "0f", std::nullopt, {}},
        {"0f:12", "0f", std::nullopt, {}},
        {":12:{}", "", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto call = read_posted_call(c.posted, c.token);
        ASSERT_EQ(call.has_value(), c.id.has_value()) << c.posted;
        if (call) {
            EXPECT_EQ(call->id, *c.id) << c.posted;
            EXPECT_EQ(call->text, c.text) << c.posted;
        }
    }
}

}  // namespace
}  // namespace shell::gtk
