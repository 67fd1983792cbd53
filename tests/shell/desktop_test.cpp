// The desktop window with the real web view: the page is driven by a script
// injected before the UI's own, which talks to the bridge the way the UI's
// runtime does and reports what it saw through a bound method.
// Needs a display: run through with_display.sh.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "child_process.hpp"
#include "shell/desktop.hpp"
#include "shell/events.hpp"
#include "shell/registry.hpp"

namespace corvelle::shell {
namespace {

using testing_support::TempDir;

// What the injected script can use: call(), the events it heard, report().
const char* kHarness = R"JS(
(() => {
  if (window.top !== window) return;
  const pending = new Map();
  let next = 0;
  const heard = [];
  window.__corvelle = {
    resolve(id, ok, isText, body) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      p({ ok, isText, body });
    },
    event(name, data) { heard.push({ name, data }); },
  };
  const post = (m) => window.webkit.messageHandlers.corvelle.postMessage(JSON.stringify(m));
  const call = (method, ...args) => new Promise((resolve) => {
    const callId = "t" + (++next);
    pending.set(callId, resolve);
    const req = { kind: "call", callId, args };
    if (typeof method === "number") req.methodId = method; else req.methodName = method;
    post(req);
  });
  const until = async (pred, ms) => {
    const end = Date.now() + ms;
    while (!pred() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
    return pred();
  };
  const report = async (r) => { await call("test.Probe.Report", r); post({ kind: "window", op: "close" }); };
  window.__t = { call, post, heard, until, report };
  const start = () => SCENARIO().catch((e) => report({ failure: String(e) }));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start); else start();
})();
)JS";

// A fixture service whose bound methods give the page script something to call. They cover
// echoing, arithmetic, a pair result, a wrapped failure, a slow call, an event burst, an
// invocation counter, window inspection, a pointer drag and the report sink.
class Probe : public Service {
 public:
  std::string qualifiedName() const override { return "test.Probe"; }
  void bind(MethodRegistry& r) override {
    (void)r.bindFn<std::string, std::string>("test.Probe.Echo", [](std::string s) -> Result<std::string> { return s; });
    (void)r.bindFn<int, int, int>("test.Probe.Sum", [](int a, int b) -> Result<int> { return a + b; });
    (void)r.bindFn<std::pair<int, std::string>>("test.Probe.Pair", []() -> Result<std::pair<int, std::string>> {
      return std::make_pair(7, std::string("seven"));
    });
    (void)r.bindFn<void>("test.Probe.Fail", []() -> Status { return failWrap("probe", Error("boom")); });
    (void)r.bindFn<int, int>("test.Probe.Slow", [](int ms) -> Result<int> {
      // This sleeps in the thread serving the call. The page expects a later quick call to be
      // answered first, so calls must not queue behind it.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return ms;
    });
    (void)r.bindFn<void, int, int>("test.Probe.Emit", [](int n, int size) -> Status {
      // Emits n events, each a string of size 'x' characters; the bulk test sends 1000 of 5120.
      for (int i = 0; i < n; ++i) bus().emit<std::string>("test-burst", std::string(static_cast<std::size_t>(size), 'x'));
      return {};
    });
    (void)r.bindFn<void>("test.Probe.Evil", [this]() -> Status {
      // Counts calls that reach this method; the foreign-content test expects zero.
      ++evilRuns;
      return {};
    });
    (void)r.bindFn<nlohmann::json>("test.Probe.WindowState", []() -> Result<nlohmann::json> {
      // GTK may only be touched on its own thread: ask it there and wait.
      struct Ask {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        nlohmann::json state;
      };
      // The Ask is shared by this waiting thread and a heap copy handed to the idle callback. The
      // destroy notify deletes that copy, so a timed-out wait here does not leave the callback a
      // dangling Ask.
      auto ask = std::make_shared<Ask>();
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto& a = **static_cast<std::shared_ptr<Ask>*>(p);
            nlohmann::json out = nlohmann::json::array();
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next) {
              GtkWindow* w = GTK_WINDOW(l->data);
              // Only visible toplevels are listed, so the page's count of windows ignores hidden
              // ones.
              if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
              GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
              // A window not yet realised has no GdkWindow. Its state is then 0, which reads as
              // neither maximised nor iconified.
              GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
              gint dw = 0, dh = 0;
              gtk_window_get_default_size(w, &dw, &dh);
              gint x = 0, y = 0;
              gtk_window_get_position(w, &x, &y);
              out.push_back({{"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
                             {"x", x},
                             {"y", y},
                             {"decorated", static_cast<bool>(gtk_window_get_decorated(w))},
                             {"maximised", (st & GDK_WINDOW_STATE_MAXIMIZED) != 0},
                             {"iconified", (st & GDK_WINDOW_STATE_ICONIFIED) != 0},
                             {"defaultWidth", dw},
                             {"defaultHeight", dh}});
            }
            g_list_free(all);
            std::lock_guard lock(a.mu);
            a.state = std::move(out);
            a.done = true;
            a.cv.notify_all();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<Ask>(ask), [](gpointer p) { delete static_cast<std::shared_ptr<Ask>*>(p); });
      std::unique_lock lock(ask->mu);
      // If the main loop has not run the callback within 5 s, the call fails instead of blocking
      // forever.
      if (!ask->cv.wait_for(lock, std::chrono::seconds(5), [&] { return ask->done; }))
        return fail("the main loop did not answer");
      return ask->state;
    });
    (void)r.bindFn<int, int, int>("test.Probe.DragMouse", [](int x, int y) -> Result<int> {
      // A real pointer press and move, as a user dragging the header would make.
      std::string cmd = text::format(
          "xdotool mousemove %d %d sleep 0.3 mousedown 1 sleep 0.3 mousemove %d %d sleep 0.2 mousemove %d %d "
          "sleep 0.3 mouseup 1",
          x, y, x + 60, y + 40, x + 120, y + 80);
      // The result is system()'s raw status, so a successful xdotool run reaches the page as the
      // text "0".
      return std::system(cmd.c_str());
    });
    (void)r.bindFn<void, nlohmann::json>("test.Probe.Report", [this](nlohmann::json j) -> Status {
      // The report is written on the thread serving the call and read by runScenario after the
      // window closes, so both sides take the mutex.
      std::lock_guard lock(mu);
      report = std::move(j);
      return {};
    });
  }
  Status startup() override {
    journal.push_back("start");
    return {};
  }
  Status shutdown() override {
    journal.push_back("stop");
    return {};
  }

  std::mutex mu;
  nlohmann::json report;
  std::atomic<int> evilRuns{0};
  std::vector<std::string> journal;
};

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static guard makes "test-burst" register only once per process, even if this hook runs
    // again.
    static bool once = [] {
      bus().registerEvent<std::string>("test-burst");
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    // Skips, rather than fails, when no display is available.
    if (!desktopAvailable()) GTEST_SKIP() << "no display";
  }

  // Runs the window with `scenario` (the body of an async function using window.__t)
  // until the script reports and closes it, or a watchdog gives up.
  nlohmann::json runScenario(const std::string& scenario, const std::string& url = "/") {
    // A new Probe for every run, so a second run in the same test starts with an empty report and
    // journal.
    probe = std::make_shared<Probe>();
    Application app({probe});
    WindowOptions opts;
    opts.url = url;
    opts.maximised = maximised;
    opts.dataDir = data.path();
    std::string script = kHarness;
    // Replaces the 10-character "SCENARIO()" with an async function called at once. If it rejects,
    // the harness catches that and reports it as a failure.
    script.replace(script.find("SCENARIO()"), 10, "(async () => {" + scenario + "})()");
    opts.userScript = script;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      // The watchdog gives up after 600 checks 100 ms apart, about 60 s.
      for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) ::kill(::getpid(), SIGTERM);  // ends the window's main loop
    });
    // Blocks until the window closes. The transport starts and stops the application around the
    // window, which the journal check below relies on.
    auto st = makeDesktopTransport(opts)->run(app);
    done = true;
    watchdog.join();
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(probe->journal, (std::vector<std::string>{"start", "stop"}));
    std::lock_guard lock(probe->mu);
    // A null report means the page never called test.Probe.Report before the window closed.
    EXPECT_FALSE(probe->report.is_null()) << "the page never reported";
    if (probe->report.contains("failure")) ADD_FAILURE() << probe->report["failure"];
    return probe->report;
  }

  TempDir data;
  std::shared_ptr<Probe> probe;
  bool maximised = true;
};

TEST_F(DesktopTest, CallsAnswerWithTheBridgeShapes) {
  // The echo text contains U+2028, double quotes and "</script>", and must come back unchanged
  // through the script boundary. The by-id call splices the decimal id into the script as a
  // number.
  auto r = runScenario(R"JS(
    const { call, report } = window.__t;
    const out = {};
    out.byName = await call("test.Probe.Echo", "hi \u2028 \"quoted\" </script>");
    out.byId = await call()JS" + std::to_string(fnv1a32("test.Probe.Echo")) + R"JS(, "by id");
    out.sum = await call("test.Probe.Sum", 2, 3);
    out.pair = await call("test.Probe.Pair");
    out.fail = await call("test.Probe.Fail");
    out.tooMany = await call("test.Probe.Sum", 1, 2, 3);
    out.badArg = await call("test.Probe.Sum", "x", 2);
    out.unknown = await call("test.Probe.Nothing");
    out.unknownId = await call(12345);
    // Calls overlap: the quick one answers while the slow one still runs.
    const order = [];
    await Promise.all([
      call("test.Probe.Slow", 400).then(() => order.push("slow")),
      call("test.Probe.Echo", "quick").then(() => order.push("quick")),
    ]);
    out.order = order;
    await report(out);
  )JS");
  // A string result is given as raw text with isText true. The sum's body is the JSON text "5"
  // with isText false.
  EXPECT_EQ(r["byName"], nlohmann::json::parse(R"({"ok":true,"isText":true,"body":"hi \u2028 \"quoted\" </script>"})"));
  EXPECT_EQ(r["byId"], nlohmann::json::parse(R"({"ok":true,"isText":true,"body":"by id"})"));
  EXPECT_EQ(r["sum"], nlohmann::json::parse(R"({"ok":true,"isText":false,"body":"5"})"));
  EXPECT_EQ(r["pair"]["body"], "[7,\"seven\"]");
  EXPECT_EQ(r["fail"]["ok"], false);
  // An error body is the JSON error record as a string, so it is parsed a second time.
  EXPECT_EQ(nlohmann::json::parse(r["fail"]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"message":"probe: boom","kind":"RuntimeError","cause":"boom"})"));
  auto rec = [&](const char* k) { return nlohmann::json::parse(r[k]["body"].get<std::string>()); };
  EXPECT_EQ(rec("tooMany")["message"], "test.Probe.Sum expects 2 arguments, got 3");
  EXPECT_EQ(rec("tooMany")["kind"], "TypeError");
  EXPECT_TRUE(rec("badArg")["message"].get<std::string>().starts_with("could not parse argument #0: "));
  EXPECT_EQ(r["unknown"]["ok"], false);
  EXPECT_EQ(r["unknownId"]["ok"], false);
  // "quick" arrives first although the slow call was sent first.
  EXPECT_EQ(r["order"], nlohmann::json::parse(R"(["quick","slow"])"));
}

TEST_F(DesktopTest, EventsReachThePageInBulk) {
  // 1000 events of 5120 characters each, about 5 MB. The page waits up to 20 s for all of them
  // before counting and checking every length.
  auto r = runScenario(R"JS(
    const { call, heard, until, report } = window.__t;
    await call("test.Probe.Emit", 1000, 5120);
    await until(() => heard.filter((e) => e.name === "test-burst").length >= 1000, 20000);
    const burst = heard.filter((e) => e.name === "test-burst");
    await report({ count: burst.length, allSized: burst.every((e) => e.data.length === 5120) });
  )JS");
  EXPECT_EQ(r["count"], 1000);
  EXPECT_EQ(r["allSized"], true);
}

TEST_F(DesktopTest, ServesTheEmbeddedFilesWithHistoryRoutes) {
  // The window opens at "/servers". A deeper path such as "/servers/42" is served the index page.
  // A missing file under /assets answers 404, not the index. The page's first /assets script is
  // fetched to read its content type.
  auto r = runScenario(R"JS(
    const { report } = window.__t;
    const idx = await fetch("/");
    const deep = await fetch("/servers/42");
    const missing = await fetch("/assets/missing-0000.js");
    const script = document.querySelector('script[src^="/assets/"]');
    const js = script ? await fetch(script.getAttribute("src")) : null;
    await report({
      path: location.pathname,
      origin: location.origin,
      indexType: idx.headers.get("content-type"),
      deepIsIndex: (await deep.text()) === (await idx.text()),
      missing: missing.status,
      jsType: js ? js.headers.get("content-type") : null,
    });
  )JS",
                       "/servers");
  EXPECT_EQ(r["path"], "/servers");
  EXPECT_EQ(r["indexType"], "text/html; charset=utf-8");
  EXPECT_EQ(r["deepIsIndex"], true);
  EXPECT_EQ(r["missing"], 404);
  EXPECT_EQ(r["jsType"], "text/javascript; charset=utf-8");
}

TEST_F(DesktopTest, FramelessMaximisedWindowThatMinimises) {
  // After posting minimise, the page checks the state again every 50 ms, up to 100 times (about 5
  // s), until the window reports iconified.
  auto r = runScenario(R"JS(
    const { call, post, until, report } = window.__t;
    const parse = (a) => JSON.parse(a.body);
    const before = parse(await call("test.Probe.WindowState"));
    post({ kind: "window", op: "minimise" });
    let after = before;
    for (let i = 0; i < 100 && !(after[0] && after[0].iconified); i++) {
      await new Promise((r) => setTimeout(r, 50));
      after = parse(await call("test.Probe.WindowState"));
    }
    await report({ before, after });
  )JS");
  ASSERT_EQ(r["before"].size(), 1u) << r.dump();
  auto w = r["before"][0];
  EXPECT_EQ(w["title"], "Corvelle");
  EXPECT_EQ(w["decorated"], false);
  EXPECT_EQ(w["defaultWidth"], 800);
  EXPECT_EQ(w["defaultHeight"], 600);
  if (std::getenv("CORVELLE_TEST_NO_WM") == nullptr) {
    // Both need a window manager (with_display.sh starts one).
    EXPECT_EQ(w["maximised"], true);
    ASSERT_EQ(r["after"].size(), 1u);
    EXPECT_EQ(r["after"][0]["iconified"], true);
  }
}

TEST_F(DesktopTest, HeaderDragMovesTheWindow) {
  if (std::getenv("CORVELLE_TEST_NO_WM") != nullptr || std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "needs a window manager and xdotool";
  // An unmaximised window, so that a drag can move it.
  maximised = false;
  // The capture-phase mousedown listener posts the drag request before anything else sees the
  // press. The press lands 300, 200 inside the window and the pointer then moves 120, 80 in two
  // steps.
  auto r = runScenario(R"JS(
    const { call, post, report } = window.__t;
    const parse = (a) => JSON.parse(a.body);
    // What the UI's header does on mousedown.
    document.addEventListener("mousedown", () => post({ kind: "window", op: "drag" }), true);
    await new Promise((r) => setTimeout(r, 500));
    const before = parse(await call("test.Probe.WindowState"))[0];
    const rc = await call("test.Probe.DragMouse", before.x + 300, before.y + 200);
    await new Promise((r) => setTimeout(r, 500));
    const after = parse(await call("test.Probe.WindowState"))[0];
    await report({ before, after, rc: rc.body });
  )JS");
  EXPECT_EQ(r["rc"], "0");
  int dx = r["after"]["x"].get<int>() - r["before"]["x"].get<int>();
  int dy = r["after"]["y"].get<int>() - r["before"]["y"].get<int>();
  // The bounds are lower than the 120 and 80 moved, leaving room for the window manager's handling
  // of the drag.
  EXPECT_GT(dx, 60) << r.dump();
  EXPECT_GT(dy, 40) << r.dump();
}

TEST_F(DesktopTest, FailedStartUpShowsNoWindow) {
  // A service that fails startup. The transport returns that error and must show no window.
  class Failing : public Service {
   public:
    std::string qualifiedName() const override { return "main.ConnectionService"; }
    void bind(MethodRegistry&) override {}
    Status startup() override { return fail("open sqlite: unable to open database file"); }
  };
  Application app({std::make_shared<Failing>()});
  WindowOptions opts;
  opts.dataDir = data.path();
  auto st = makeDesktopTransport(opts)->run(app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error starting service 'main.ConnectionService': open sqlite: unable to open database file");
  GList* all = gtk_window_list_toplevels();
  int visible = 0;
  // Every visible toplevel is counted; a failed start-up must leave none.
  for (GList* l = all; l; l = l->next) visible += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
  g_list_free(all);
  EXPECT_EQ(visible, 0);
}

TEST_F(DesktopTest, ForeignContentCannotReachTheBridge) {
  // Markup inside a data: iframe and a data: popup tries to post a call to test.Probe.Evil. After
  // 1.5 s the page reports its own scheme.
  auto r = runScenario(R"JS(
    const { until, report } = window.__t;
    const evil = "<script>window.webkit.messageHandlers.corvelle.postMessage(JSON.stringify(" +
      "{kind:'call',callId:'e1',methodName:'test.Probe.Evil',args:[]}))<\/script>";
    const frame = document.createElement("iframe");
    frame.src = "data:text/html," + encodeURIComponent(evil);
    document.body.appendChild(frame);
    window.open("data:text/html," + encodeURIComponent(evil));
    await new Promise((r) => setTimeout(r, 1500));
    await report({ stillHere: location.protocol });
  )JS");
  // The main page is still on the corvelle: scheme, so the popup did not replace it, and the Evil
  // method never ran.
  EXPECT_EQ(r["stillHere"], "corvelle:");
  EXPECT_EQ(probe->evilRuns, 0);
}

TEST_F(DesktopTest, ClipboardAndLocalStorageSurviveTheWindow) {
  auto first = runScenario(R"JS(
    const { post, report } = window.__t;
    localStorage.setItem("corvelle.test", "kept");
    post({ kind: "clipboard", text: "ssh root@10.0.0.7" });
    await report({ stored: localStorage.getItem("corvelle.test") });
  )JS");
  EXPECT_EQ(first["stored"], "kept");
  // The clipboard is read on this thread after the window has closed. The text set by the page
  // must still be there.
  gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(clip, "ssh root@10.0.0.7");
  g_free(clip);
  // Give the web view's storage process time to write before it is asked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The second run uses a new Application and window but the same fixture data directory, so the
  // stored item can only come from that directory.
  auto second = runScenario(R"JS(
    await window.__t.report({ stored: localStorage.getItem("corvelle.test") });
  )JS");
  EXPECT_EQ(second["stored"], "kept");
}

}  // namespace
}  // namespace corvelle::shell

namespace corvelle::shell {
namespace {

// Samples the centre of the visible toplevel on the GTK thread; -1 while none is mapped.
long centrePixel() {
  struct Ask {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    long rgb = -1;
  };
  // Shares ownership with the idle callback in the same way as the WindowState method above.
  auto ask = std::make_shared<Ask>();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& a = **static_cast<std::shared_ptr<Ask>*>(p);
        long rgb = -1;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          GtkWidget* w = GTK_WIDGET(l->data);
          GdkWindow* gw = gtk_widget_get_window(w);
          // Until GTK has drawn the window once, X hands back whatever was on
          // screen there before, so only drawn windows are sampled.
          if (!g_object_get_data(G_OBJECT(w), "test-watched")) {
            // Each window is marked so that the draw handler is connected only once, however many
            // times it is sampled.
            g_object_set_data(G_OBJECT(w), "test-watched", GINT_TO_POINTER(1));
            // Connected after the default handler, so the flag is set only once GTK has drawn.
            // Returning FALSE lets other draw handlers still run.
            g_signal_connect_after(w, "draw", G_CALLBACK(+[](GtkWidget* self, cairo_t*, gpointer) -> gboolean {
                                     g_object_set_data(G_OBJECT(self), "test-drawn", GINT_TO_POINTER(1));
                                     return FALSE;
                                   }),
                                   nullptr);
          }
          if (!g_object_get_data(G_OBJECT(w), "test-drawn")) continue;
          // Windows that are unmapped, have no GdkWindow or are not viewable are skipped, and the
          // value stays -1.
          if (!gtk_widget_get_mapped(w) || !gw || !gdk_window_is_viewable(gw)) continue;
          int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
          if (GdkPixbuf* px = gdk_pixbuf_get_from_window(gw, width / 2, height / 2, 1, 1)) {
            const guchar* d = gdk_pixbuf_get_pixels(px);
            // The first three bytes of the 1×1 pixbuf are packed as 0xRRGGBB; bytes 0x12, 0x34,
            // 0x56 give 0x123456.
            rgb = (long(d[0]) << 16) | (long(d[1]) << 8) | long(d[2]);
            g_object_unref(px);
          }
        }
        g_list_free(all);
        std::lock_guard lock(a.mu);
        a.rgb = rgb;
        a.done = true;
        a.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Ask>(ask), [](gpointer p) { delete static_cast<std::shared_ptr<Ask>*>(p); });
  std::unique_lock lock(ask->mu);
  // If the callback has not run within 2 s, the value returned is still the initial -1.
  ask->cv.wait_for(lock, std::chrono::seconds(2), [&] { return ask->done; });
  return ask->rgb;
}

TEST(DesktopBackgroundTest, WindowShowsItsColourBeforeThePagePaints) {
  if (!desktopAvailable()) GTEST_SKIP() << "no display";
  TempDir data;
  // No services are needed; only the window and the page matter here.
  Application app({});
  WindowOptions opts;
  opts.dataDir = data.path();
  // Holds the page back for a while so the window is seen before any paint.
  opts.userScript = R"JS(
    if (window.top === window) {
      const end = Date.now() + 3000;
      while (Date.now() < end) {}
      document.addEventListener("DOMContentLoaded", () => setTimeout(() =>
        window.webkit.messageHandlers.corvelle.postMessage(JSON.stringify({ kind: "window", op: "close" })), 300));
    }
  )JS";
  std::atomic<bool> done{false};
  std::vector<long> samples;
  // Samples every 50 ms, up to 300 times. If the page never closes the window, SIGTERM ends the
  // main loop. Only this thread writes samples until join.
  std::thread sampler([&] {
    for (int i = 0; i < 300 && !done; ++i) {
      long px = centrePixel();
      if (px >= 0) samples.push_back(px);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) ::kill(::getpid(), SIGTERM);
  });
  auto st = makeDesktopTransport(opts)->run(app);
  done = true;
  sampler.join();
  ASSERT_TRUE(st);
  ASSERT_FALSE(samples.empty()) << "the window was never seen";
  // Until the page's own colour shows, only the window colour may be on screen.
  std::size_t before = 0;
  for (long px : samples) {
    // Counts the leading samples that show the window colour, up to the first sample that differs.
    if (px != 0x1B2636) break;
    ++before;
  }
  std::string seen;
  // Every sample goes into the failure message in hex, showing what was on screen and in what
  // order.
  for (long px : samples) seen += text::format(" %06lx", px);
  // At least one sample before the first other colour must show the window colour.
  EXPECT_GT(before, 0u) << "colours seen:" << seen;
}

}  // namespace
}  // namespace corvelle::shell
