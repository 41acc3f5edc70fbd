/*
 * Drives a real `App` over a fake host with the calls a page would make, and compares the exact
 * answer texts. `Fixture` builds the app from a demo plugin, whose commands cover the ways to
 * declare and answer one, and a plugin that drops its calls. An identifier must be in
 * `demo_access` before a test can get past the access check. Tables of cases go through
 * `expect_answers`, while the event tests look at the page calls the fake host has recorded.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/record_codec.h"
#include "shell/fake_host.h"
#include "shell/test_call.h"

namespace shell {
namespace {

// State that the "thing" command looks up. `Fixture` does not register it, so each test decides
// whether it is there.
struct Thing {
    int value = 0;
};

// A record nested in `MoveArgs`, used to see whether its array form is accepted.
struct Spot {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

struct MoveArgs {
    std::string name;
    std::optional<std::uint32_t> count;
    Spot to;
};

}  // namespace
}  // namespace shell

// The order of the entries gives the array form its meaning: [1,2] reads as x 1 and y 2.
template <>
inline constexpr auto json::record<shell::Spot> = json::Record{
    "Spot", json::required("x", &shell::Spot::x), json::required("y", &shell::Spot::y)};
// The order of the entries is also the order of reading, so {} is answered with `name` as the
// missing key, not `to`.
template <>
inline constexpr auto json::record<shell::MoveArgs> = json::Record{
    "MoveArgs", json::required("name", &shell::MoveArgs::name),
    json::optional("count", &shell::MoveArgs::count), json::required("to", &shell::MoveArgs::to)};

namespace shell {
namespace {

// The three declarations share argument and result types and differ in mode and accepted form, so
// differing answers come from the declaration.
constexpr Command<MoveArgs, std::string> move_any{"move_any", Mode::at_once};
// The restriction reaches nested records: "to":[1,2] is refused here, while `move_any` takes it.
constexpr Command<MoveArgs, std::string> move_object{"move_object", Mode::waiting,
                                                     RecordForm::object_only};
constexpr Command<MoveArgs, std::string> move_in_turn{"move_in_turn", Mode::waiting};

// What an ordered command's arrival saw: its place among the arrivals and its thread.
struct Arrived {
    // Counted from 0 over the calls whose arguments could be read.
    int place = 0;
    std::thread::id thread;
};

// Grants each identifier to the window "main" only. "plugin:demo|unknown" and
// "plugin:window|title" are listed though nothing serves them, so that calls get past the access
// check and meet the later refusals.
AccessList demo_access() {
    std::map<std::string, AccessEntry, std::less<>> allowed;
    for (const char* id :
         {"plugin:demo|ping", "plugin:demo|echo", "plugin:demo|maybe", "plugin:demo|fails",
          "plugin:demo|slow", "plugin:demo|thing", "plugin:demo|unknown", "plugin:other|drop",
          "plugin:demo|move_any", "plugin:demo|move_object", "plugin:demo|move_in_turn",
          "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
          "plugin:event|emit_to", "plugin:window|title"}) {
        allowed.emplace(id, AccessEntry{{"main"}});
    }
    return AccessList(std::move(allowed));
}

// Puts every argument into the answer, with "-" for an absent count: name a, no count and x 1, y 2
// give "a - 1 2".
Answer<std::string> move(Request&, const MoveArgs& args) {
    const std::string count = args.count ? std::to_string(*args.count) : "-";
    return fmt::format("{} {} {} {}", args.name, count, args.to.x, args.to.y);
}

// A body answers its declared result or a failure; a success of any other type, or a bare
// reply that skips the declaration, does not fit the table.
static_assert(CommandBody<decltype(&move), MoveArgs, std::string>);
// A body that can only fail fits whatever the declared result is.
static_assert(CommandBody<Failure (*)(Request&, const MoveArgs&), MoveArgs, std::string>);
static_assert(!CommandBody<Reply (*)(Request&, const MoveArgs&), MoveArgs, std::string>);
static_assert(!CommandBody<Ping (*)(Request&, const MoveArgs&), MoveArgs, std::string>);
// A command that declares an argument record needs a body that takes it.
static_assert(!CommandBody<std::string (*)(Request&), MoveArgs, std::string>);
static_assert(CommandBody<Ping (*)(Request&), NoArgs, Ping>);
// An `Answer` must carry the declared type too; a void one does not stand in for Ping.
static_assert(!CommandBody<Answer<void> (*)(Request&), NoArgs, Ping>);

Plugin demo_plugin() {
    CommandTable table;
    // Shared, because the arrival runs long after this function has returned. A plain int is
    // enough, as arrivals all run on the one command thread.
    auto arrivals = std::make_shared<int>(0);
    table.add(Command<NoArgs, Ping>{"ping"}, ping_body("demo"))
        .add(move_any, move)
        .add(move_object, move)
        .add(
            move_in_turn,
            [arrivals](Request&, const MoveArgs&) {
                // Runs on the command thread, so the number and the thread id are those of the
                // arrival, not of the body.
                return Arrived{(*arrivals)++, std::this_thread::get_id()};
            },
            [](Request&, const MoveArgs& args, const Arrived& arrived) -> Answer<std::string> {
                // The body is expected on a pool thread, so the ids should differ and the answer
                // end in "pool".
                const bool same = arrived.thread == std::this_thread::get_id();
                return fmt::format("{} {} {}", args.name, arrived.place, same ? "here" : "pool");
            })
        .add("echo", Mode::at_once,
             [](Request& r) -> Reply {
                 auto text = r.arg<std::string>("text");
                 if (!text) {
                     return text.error();
                 }
                 return Reply::value(*text);
             })
        .add("maybe", Mode::at_once,
             [](Request& r) -> Reply {
                 auto n = r.optional_arg<std::uint32_t>("count");
                 // Only a count that is present and not a u32 fails. A null or absent one is an
                 // empty optional, and gives 7 below.
                 if (!n) {
                     return n.error();
                 }
                 return Reply::value(n->value_or(7));
             })
        .add("fails", Mode::at_once,
             [](Request&) {
                 return Reply::command_error({"not-found", "There is no such game."});
             })
        .add("slow", Mode::waiting, [](Request&) { return Reply::value(std::string("late")); })
        .add("thing", Mode::at_once, [](Request& r) -> Reply {
            auto thing = r.state<Thing>("Thing");
            // The error already names the missing state and the command, so it is passed on
            // unchanged.
            if (!thing) {
                return thing.error();
            }
            return Reply::value((*thing)->value);
        });
    return Plugin{"demo", table.handler(), nullptr, nullptr};
}

// A plugin that takes a call and drops it without answering.
Plugin dropping_plugin() {
    // Returning true tells `route` that the command was taken, so it gives no answer itself. The
    // caller then gets the "ended without an answer" text once the responder is gone.
    return Plugin{"other", [](Invocation&) { return true; }, nullptr, nullptr};
}

struct Fixture {
    // Declared before `app` and so destroyed after it: the app keeps using the host until its own
    // shutdown is done.
    FakeHost host;
    std::unique_ptr<App> app;

    Fixture() {
        auto built = AppBuilder()
                         .plugin(demo_plugin())
                         .plugin(dropping_plugin())
                         .build(AppContext{"Demo",
                                           "com.example.demo",
                                           "0.1.0",
                                           demo_access(),
                                           {"tovrin-launcher"},
                                           {},
                                           {},
                                           {}},
                                host);
        // Unwrapped without a check: `build` fails only through a plugin's setup, and neither
        // plugin has one. `ready` is not called, since commands and events work without it.
        app = std::move(*built);
    }
};

// A call and the answer the frame gives it.
struct AnswerCase {
    const char* identifier;
    const char* args;
    bool ok;
    const char* answer;
};

void expect_answers(App& app, std::span<const AnswerCase> cases) {
    for (const AnswerCase& c : cases) {
        const Reply reply = call(app, c.identifier, c.args);
        // EXPECT rather than ASSERT, so one wrong answer does not hide the remaining cases.
        EXPECT_EQ(reply.ok, c.ok) << c.identifier << " " << c.args;
        EXPECT_EQ(reply.json, c.answer) << c.identifier << " " << c.args;
    }
}

TEST(Dispatcher, AnswersWithTheFrameTexts) {
    Fixture f;
    // Must come before the "thing" case, which answers with this 42.
    f.app->manage(std::make_shared<Thing>(Thing{42}));
    // The cases follow a call through its stages: an undeclared key is ignored, a missing key and
    // a wrong type get different texts, and a name absent from the table differs from a plugin
    // that does not exist.
    const AnswerCase cases[] = {
        {"plugin:demo|ping", "{}", true, R"({"area":"demo","version":"0.1.0"})"},
        {"plugin:demo|echo", R"({"text":"hi","extra":1})", true, R"("hi")"},
        {"plugin:demo|echo", "{}", false, R"("command echo missing required key text")"},
        {"plugin:demo|echo", R"({"text":5})", false,
         R"("invalid args `text` for command `echo`: invalid type: integer `5`, expected a string")"},
        {"plugin:demo|maybe", R"({"count":null})", true, "7"},
        {"plugin:demo|maybe", R"({"count":3})", true, "3"},
        {"plugin:demo|fails", "{}", false,
         R"({"code":"not-found","message":"There is no such game."})"},
        {"plugin:demo|slow", "{}", true, R"("late")"},
        {"plugin:demo|thing", "{}", true, "42"},
        {"plugin:demo|unknown", "{}", false, R"("Command unknown not found")"},
        {"plugin:other|drop", "{}", false,
         R"("command plugin:other|drop ended without an answer")"},
        {"plugin:window|title", "{}", false, R"("Command plugin:window|title is not supported")"},
    };
    expect_answers(*f.app, cases);
}

TEST(Dispatcher, ReadsADeclaredArgumentRecordKeyByKey) {
    Fixture f;
    // Absent and null counts give the same "-". In the error cases a single key is reported even
    // when several are wrong: name "a" with count -1 also lacks `to`, but `count` is read first.
    const AnswerCase cases[] = {
        {"plugin:demo|move_any", R"({"name":"a","to":{"x":1,"y":2}})", true, R"("a - 1 2")"},
        {"plugin:demo|move_any", R"({"name":"a","count":null,"to":{"x":1,"y":2},"more":0})", true,
         R"("a - 1 2")"},
        {"plugin:demo|move_object", R"({"name":"a","count":3,"to":{"x":1,"y":2}})", true,
         R"("a 3 1 2")"},
        {"plugin:demo|move_any", R"({"name":"a","to":[1,2]})", true, R"("a - 1 2")"},
        // The first key that fails answers, in declaration order.
        {"plugin:demo|move_any", "{}", false, R"("command move_any missing required key name")"},
        {"plugin:demo|move_any", "[1]", false, R"("command move_any missing required key name")"},
        {"plugin:demo|move_any", R"({"name":"a","count":-1})", false,
         R"("invalid args `count` for command `move_any`: invalid value: integer `-1`, expected u32")"},
        {"plugin:demo|move_any", R"({"name":"a","count":1})", false,
         R"("command move_any missing required key to")"},
        {"plugin:demo|move_object", R"({"name":"a","to":[1,2]})", false,
         R"("invalid args `to` for command `move_object`: invalid type: sequence, expected struct Spot")"},
        {"plugin:demo|move_object", R"({"name":"a","to":{"x":1}})", false,
         R"("invalid args `to` for command `move_object`: missing field `y`")"},
    };
    expect_answers(*f.app, cases);
}

// An ordered command's arrival runs on the command thread in the order the calls came, though
// the bodies then run on the pool in any order; a call whose arguments do not read never arrives.
TEST(Dispatcher, AnOrderedCommandArrivesInTheOrderOfTheCalls) {
    Fixture f;
    std::vector<std::future<Reply>> answers;
    for (int i = 0; i < 40; ++i) {
        // Call 5 has no `to` and is refused before its arrival, so it uses up no place number. The
        // doubled braces are literal braces to `fmt::format`.
        const std::string args =
            i == 5 ? R"({"name":"bad"})" : fmt::format(R"({{"name":"m{}","to":[1,2]}})", i);
        // Shared, because the callback outlives this turn of the loop.
        auto promise = std::make_shared<std::promise<Reply>>();
        answers.push_back(promise->get_future());
        // Invoked without waiting for the answer, so that many calls are under way together;
        // waiting after each one would put them in order by itself.
        f.app->invoke("plugin:demo|move_in_turn", *json::parse(args), main_page(),
                      Responder("plugin:demo|move_in_turn",
                                [promise](Reply reply) { promise->set_value(std::move(reply)); }));
    }
    for (int i = 0; i < 40; ++i) {
        auto& answer = answers[static_cast<std::size_t>(i)];
        // The time limit turns a lost answer into a failure instead of an endless wait.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Reply reply = answer.get();
        if (i == 5) {
            EXPECT_EQ(reply, (Reply{false, R"("command move_in_turn missing required key to")"}));
        } else {
            // Places after the refused call are one lower than the index: call 4 expects "m4 4
            // pool" and call 6 expects "m6 5 pool".
            EXPECT_EQ(reply.json, json::write(fmt::format("m{} {} pool", i, i < 5 ? i : i - 1)));
        }
    }
}

TEST(Dispatcher, RefusesWhatTheAccessListDoesNotGrant) {
    Fixture f;
    struct Case {
        const char* identifier;
        CallOrigin origin;
    };
    // The first group fails on the identifier: other letter case, not listed, or without the
    // prefix. The last three use a listed one and fail on the window or on one of the two origin
    // flags.
    const Case cases[] = {
        {"plugin:demo|Ping", main_page()},
        {"plugin:Demo|ping", main_page()},
        {"plugin:demo|get-settings", main_page()},
        {"plugin:demo|nothing", main_page()},
        {"plugin:opener|open_url", main_page()},
        {"demo|ping", main_page()},
        {"plugin:demo|ping", CallOrigin{"second", true, true}},
        {"plugin:demo|ping", CallOrigin{"main", false, true}},
        {"plugin:demo|ping", CallOrigin{"main", true, false}},
    };
    for (const Case& c : cases) {
        const Reply reply = call(*f.app, c.identifier, "{}", c.origin);
        EXPECT_FALSE(reply.ok) << c.identifier;
        EXPECT_EQ(reply.json,
                  json::write(std::string("Command ") + c.identifier + " not allowed by ACL"))
            << c.identifier;
    }
}

TEST(Dispatcher, MissingStateIsRefusedWithItsName) {
    // No `manage` call here, unlike in the test of the answer texts.
    Fixture f;
    const Reply reply = call(*f.app, "plugin:demo|thing");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("state `Thing` is not registered yet for command `thing`")");
}

TEST(Events, ReachPageListenersAsEventIdAndPayload) {
    Fixture f;
    // The handler number is the page's own callback; the id in the answer is the app's. Later
    // events carry the id, and `unlisten` needs it.
    const Reply first = call(*f.app, "plugin:event|listen",
                             R"({"event":"settings:changed","target":{"kind":"Any"},"handler":9})");
    ASSERT_TRUE(first.ok);
    const Reply second =
        call(*f.app, "plugin:event|listen",
             R"({"event":"settings:changed","target":{"kind":"Any"},"handler":10})");
    ASSERT_TRUE(second.ok);
    EXPECT_NE(first.json, second.json);

    ASSERT_TRUE(f.app->emit("settings:changed", R"({"type":"settings-changed"})"));
    ASSERT_TRUE(f.app->emit("download:state", "{}"));  // nobody listens
    // Listeners are called in the order they registered, each with its own id in the argument. The
    // event nobody listens to adds no call.
    const std::vector<FakeHost::PageCall> expected = {
        {9, R"({"event":"settings:changed","id":)" + first.json +
                R"(,"payload":{"type":"settings-changed"}})"},
        {10, R"({"event":"settings:changed","id":)" + second.json +
                 R"(,"payload":{"type":"settings-changed"}})"},
    };
    EXPECT_EQ(f.host.page_calls(), expected);

    EXPECT_TRUE(call(*f.app, "plugin:event|unlisten",
                     R"({"event":"settings:changed","eventId":)" + first.json + "}")
                    .ok);
    ASSERT_TRUE(f.app->emit("settings:changed", "1"));
    // Two calls came from the first emit and one from this one, which only callback 10 still
    // hears.
    EXPECT_EQ(f.host.page_calls().size(), 3u);
    EXPECT_EQ(f.host.page_calls().back().callback, 10u);

    // A newly loaded page has no listeners, so the next emit leaves the count at 3.
    f.app->page_loaded();
    ASSERT_TRUE(f.app->emit("settings:changed", "2"));
    EXPECT_EQ(f.host.page_calls().size(), 3u);
}

TEST(Events, PageEmitsReachPageListenersOnly) {
    Fixture f;
    int native_calls = 0;
    // Registered under the same event name as the page's listener, so only the origin of an emit
    // can make the difference.
    f.app->listen("note", [&](std::string_view) { ++native_calls; });
    ASSERT_TRUE(call(*f.app, "plugin:event|listen",
                     R"({"event":"note","target":{"kind":"Any"},"handler":1})")
                    .ok);
    EXPECT_TRUE(call(*f.app, "plugin:event|emit", R"({"event":"note","payload":{"a":1}})").ok);
    EXPECT_TRUE(call(*f.app, "plugin:event|emit_to",
                     R"({"target":{"kind":"Any"},"event":"note","payload":2})")
                    .ok);
    EXPECT_EQ(native_calls, 0);
    ASSERT_EQ(f.host.page_calls().size(), 2u);
    EXPECT_NE(f.host.page_calls()[0].argument.find(R"("payload":{"a":1})"), std::string::npos);

    // An emit from native code reaches both sides: the first call of the native listener and the
    // third of the page's.
    ASSERT_TRUE(f.app->emit("note", "3"));
    EXPECT_EQ(native_calls, 1);
    EXPECT_EQ(f.host.page_calls().size(), 3u);

    // This call also lacks its target, but the space in the event name is refused before the
    // target is read.
    const Reply bad = call(*f.app, "plugin:event|listen", R"({"event":"no spaces","handler":1})");
    EXPECT_FALSE(bad.ok);
}

TEST(SecondInstance, AnnouncesOneLinkOfAConfiguredScheme) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> announced;
    };
    // Only a start with exactly one argument counts, so the link after "--flag" is passed over.
    // The upper-case scheme comes out in lower case. The last link has 18 + 2048 = 2066 bytes and
    // is refused for its length.
    const Case cases[] = {
        {{"launcher", "tovrin-launcher://game/x"}, {R"(["tovrin-launcher://game/x"])"}},
        {{"launcher", "TOVRIN-LAUNCHER://game/x"}, {R"(["tovrin-launcher://game/x"])"}},
        {{"launcher"}, {}},
        {{"launcher", "--flag", "tovrin-launcher://game/x"}, {}},
        {{"launcher", "https://example.com/"}, {}},
        {{"launcher", "not a url"}, {}},
        {{"launcher", "tovrin-launcher://x\x01"}, {}},
        {{"launcher", "tovrin-launcher://" + std::string(2048, 'a')}, {}},
    };
    for (const Case& c : cases) {
        // A new app for each case, so that no listener of an earlier case hears this one.
        Fixture f;
        std::vector<std::string> announced;
        std::vector<std::string> handed_over;
        // Native listeners run on the emitting thread, so `announced` is complete when
        // `second_instance` returns and needs no lock.
        f.app->listen(std::string(deep_link_event),
                      [&](std::string_view payload) { announced.emplace_back(payload); });
        // The callback is registered through the builder in real use; the fixture has none.
        f.app->second_instance(c.argv, "/");
        EXPECT_EQ(announced, c.announced) << c.argv.size();
    }
}

}  // namespace
}  // namespace shell
