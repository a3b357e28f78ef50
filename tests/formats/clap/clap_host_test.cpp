// The host object a CLAP plug-in calls back into.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "formats/clap/host.h"

namespace orvane::clap {
namespace {

// Looks up a host extension by id and casts it to its struct type. Callers dereference the result,
// so it is used only for ids the host offers.
template <class T>
const T* ext(const Host& host, const char* id) {
  return static_cast<const T*>(host.clap()->get_extension(host.clap(), id));
}

// Everything written to standard error while `action` runs.
template <class F>
std::string capture_stderr(F&& action) {
  // Flushing first keeps output buffered before the redirect from landing in the pipe.
  std::fflush(stderr);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The duplicate of the original stderr is what restores it afterwards. Closing the write end
  // here leaves the redirected stderr as its only writer.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  action();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(fds[0]);
  // The read loop ends at end-of-file. That only happens because both write ends were closed once
  // stderr was restored.
  return out;
}

TEST(ClapHost, identifies_itself_and_offers_exactly_its_extensions) {
  // The thread passed in is the one the host treats as main. Here that is the test thread.
  Host host(current_thread_id());
  const clap_host* h = host.clap();
  EXPECT_EQ(h->clap_version.major, 1u);
  EXPECT_EQ(h->clap_version.minor, 2u);
  EXPECT_EQ(h->clap_version.revision, 2u);
  EXPECT_EQ(h->host_data, &host);
  EXPECT_STREQ(h->name, "Orvane");
  EXPECT_STREQ(h->vendor, "Orvane");
  EXPECT_STREQ(h->url, "");
  EXPECT_STREQ(h->version, "0.1.0");
  // Each of these ten ids must return an extension.
  for (const char* id :
       {"clap.gui", "clap.log", "clap.state", "clap.params", "clap.latency", "clap.note-ports",
        "clap.audio-ports", "clap.thread-check", "clap.timer-support", "clap.posix-fd-support"}) {
    EXPECT_NE(h->get_extension(h, id), nullptr) << id;
  }
  // Matching is exact: a longer id, a different case, a suffix or an empty string all return null.
  for (const char* id : {"clap.guix", "CLAP.GUI", "clap.tail", "", "clap.gui/2"}) {
    EXPECT_EQ(h->get_extension(h, id), nullptr) << id;
  }
  // A null id or a null host is answered with null instead of being dereferenced.
  EXPECT_EQ(h->get_extension(h, nullptr), nullptr);
  EXPECT_EQ(h->get_extension(nullptr, "clap.gui"), nullptr);
  // 3 is the CLAP note dialect bitmask for CLAP (1) combined with MIDI (2).
  EXPECT_EQ(ext<clap_host_note_ports>(host, "clap.note-ports")->supported_dialects(h), 3u);
}

TEST(ClapHost, each_request_sets_its_flag_until_taken) {
  Host host(current_thread_id());
  const clap_host* h = host.clap();
  const auto* gui = ext<clap_host_gui>(host, "clap.gui");
  const auto* params = ext<clap_host_params>(host, "clap.params");
  const auto* audio_ports = ext<clap_host_audio_ports>(host, "clap.audio-ports");
  // Each callback and the flag bits it must set. Restart and audio-port rescan share 0x1.
  // closed(h, true) sets 0x200 plus 0x400, which is 0x600. The last three set nothing.
  const std::vector<std::pair<std::function<void()>, std::uint32_t>> cases = {
      {[&] { h->request_restart(h); }, 0x1},
      {[&] { audio_ports->rescan(h, 4); }, 0x1},
      {[&] { h->request_callback(h); }, 0x2},
      {[&] { params->request_flush(h); }, 0x4},
      {[&] { ext<clap_host_state>(host, "clap.state")->mark_dirty(h); }, 0x8},
      {[&] { ext<clap_host_latency>(host, "clap.latency")->changed(h); }, 0x10},
      {[&] { params->rescan(h, 0); }, 0x20},
      {[&] { EXPECT_TRUE(gui->request_resize(h, 1, 2)); }, 0x40},
      {[&] { EXPECT_TRUE(gui->request_show(h)); }, 0x80},
      {[&] { EXPECT_TRUE(gui->request_hide(h)); }, 0x100},
      {[&] { gui->closed(h, false); }, 0x200},
      {[&] { gui->closed(h, true); }, 0x600},
      {[&] { gui->resize_hints_changed(h); }, 0x800},
      {[&] { h->request_process(h); }, 0x0},
      {[&] { params->clear(h, 3, 1); }, 0x0},
      {[&] { ext<clap_host_note_ports>(host, "clap.note-ports")->rescan(h, 1); }, 0x0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].first();
    // take_flags returns the accumulated bits and clears them, so the second call must return 0.
    EXPECT_EQ(host.take_flags(), cases[i].second) << "case " << i;
    EXPECT_EQ(host.take_flags(), 0u);
  }
  EXPECT_TRUE(audio_ports->is_rescan_flag_supported(h, 0x20));
}

TEST(ClapHost, only_the_newest_resize_request_is_kept) {
  Host host(current_thread_id());
  const auto* gui = ext<clap_host_gui>(host, "clap.gui");
  gui->request_resize(host.clap(), 800, 600);
  gui->request_resize(host.clap(), 1024, 768);
  // Width sits in the upper 32 bits and height in the lower, so 1024x768 packs as (1024 << 32) |
  // 768. The later request replaces the 800x600 one.
  EXPECT_EQ(host.requested_size(), (std::uint64_t{1024} << 32) | 768);
}

TEST(ClapHost, callbacks_with_a_null_host_do_nothing) {
  Host host(current_thread_id());
  // The same checks run with a null host pointer and with a copy whose host_data is null. Both
  // must be ignored without touching the real host.
  clap_host orphan = *host.clap();
  orphan.host_data = nullptr;
  for (const clap_host* h :
       {static_cast<const clap_host*>(nullptr), static_cast<const clap_host*>(&orphan)}) {
    const auto* gui = ext<clap_host_gui>(host, "clap.gui");
    const auto* timers = ext<clap_host_timer_support>(host, "clap.timer-support");
    const auto* fds = ext<clap_host_posix_fd_support>(host, "clap.posix-fd-support");
    const auto* threads = ext<clap_host_thread_check>(host, "clap.thread-check");
    // 99 is a sentinel: a rejected registration must leave the out-parameter untouched.
    clap_id id = 99;
    host.clap()->request_restart(h);
    EXPECT_FALSE(gui->request_resize(h, 1, 1));
    EXPECT_FALSE(gui->request_show(h));
    EXPECT_FALSE(timers->register_timer(h, 10, &id));
    EXPECT_EQ(id, 99u);
    EXPECT_FALSE(timers->unregister_timer(h, 0));
    EXPECT_FALSE(fds->register_fd(h, 0, 1));
    EXPECT_FALSE(threads->is_main_thread(h));
    EXPECT_EQ(ext<clap_host_note_ports>(host, "clap.note-ports")->supported_dialects(h), 0u);
    // Logging through an unusable host writes nothing at all.
    EXPECT_EQ(capture_stderr([&] { ext<clap_host_log>(host, "clap.log")->log(h, 3, "x"); }), "");
  }
  // None of the calls above may have set a flag on the real host.
  EXPECT_EQ(host.take_flags(), 0u);
}

TEST(ClapHost, timers_get_fresh_ids_and_at_least_a_millisecond) {
  Host host(current_thread_id());
  const clap_host* h = host.clap();
  const auto* timers = ext<clap_host_timer_support>(host, "clap.timer-support");
  clap_id first = 99, second = 99, third = 99;
  const auto before = Host::Clock::now();
  // A period of 0 is raised to 1 ms. Ids start at 0 and go up by one per registration.
  ASSERT_TRUE(timers->register_timer(h, 0, &first));
  ASSERT_TRUE(timers->register_timer(h, 250, &second));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  // A null id pointer makes registration fail. The list check below shows nothing was added.
  EXPECT_FALSE(timers->register_timer(h, 5, nullptr));
  const auto list = host.timers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].period, std::chrono::milliseconds(1));
  EXPECT_EQ(list[1].period, std::chrono::milliseconds(250));
  // The first due time is at least one period after registration.
  EXPECT_GE(list[0].due, before + std::chrono::milliseconds(1));

  EXPECT_TRUE(timers->unregister_timer(h, 0));
  // Unregistering an id that is already gone fails.
  EXPECT_FALSE(timers->unregister_timer(h, 0));
  ASSERT_TRUE(timers->register_timer(h, 5, &third));
  // After id 0 is freed, the next timer gets 2, not 0.
  EXPECT_EQ(third, 2u) << "ids are never reused";

  // Due timers are reported once and rescheduled a period later.
  const auto later = Host::Clock::now() + std::chrono::seconds(1);
  // Timer 0 is gone, so ids 1 and 2 are due, in id order. Both are rescheduled past `later`, so
  // the repeat call returns nothing.
  EXPECT_EQ(host.take_due_timers(later), (std::vector<clap_id>{1, 2}));
  EXPECT_TRUE(host.take_due_timers(later).empty());
}

TEST(ClapHost, descriptors_register_once_and_can_change_flags) {
  Host host(current_thread_id());
  const clap_host* h = host.clap();
  const auto* fds = ext<clap_host_posix_fd_support>(host, "clap.posix-fd-support");
  EXPECT_TRUE(fds->register_fd(h, 5, CLAP_POSIX_FD_READ));
  // Registering an fd that is already registered fails and keeps the original flags.
  EXPECT_FALSE(fds->register_fd(h, 5, CLAP_POSIX_FD_WRITE));
  ASSERT_EQ(host.descriptors().size(), 1u);
  EXPECT_EQ(host.descriptors()[0].flags, CLAP_POSIX_FD_READ);
  EXPECT_TRUE(fds->modify_fd(h, 5, CLAP_POSIX_FD_WRITE));
  EXPECT_EQ(host.descriptors()[0].flags, CLAP_POSIX_FD_WRITE);
  // Only registered descriptors can be modified or unregistered; a second unregister of fd 5
  // fails.
  EXPECT_FALSE(fds->modify_fd(h, 6, CLAP_POSIX_FD_WRITE));
  EXPECT_TRUE(fds->unregister_fd(h, 5));
  EXPECT_FALSE(fds->unregister_fd(h, 5));
  EXPECT_TRUE(host.descriptors().empty());
}

TEST(ClapHost, logs_warnings_and_worse_as_one_line_each) {
  Host host(current_thread_id());
  const auto* log = ext<clap_host_log>(host, "clap.log");
  const auto text = capture_stderr([&] {
    // Only severities 2 to 6 print: warning, error, fatal, host misbehaving and plug-in
    // misbehaving. Debug (0), info (1), and the unknown values 7 and -1 print nothing.
    for (std::int32_t severity : {0, 1, 2, 3, 4, 5, 6, 7, -1}) {
      log->log(host.clap(), severity, "bad");
    }
    // A null message prints as an empty text after the prefix.
    log->log(host.clap(), 3, nullptr);
    // The truncated UTF-8 sequence is replaced by U+FFFD, bytes EF BF BD.
    log->log(host.clap(), 2, "caf\xC3");
  });
  EXPECT_EQ(text,
            "CLAP warning: bad\n"
            "CLAP error: bad\n"
            "CLAP fatal: bad\n"
            "CLAP host misbehaving: bad\n"
            "CLAP plug-in misbehaving: bad\n"
            "CLAP error: \n"
            "CLAP warning: caf\xEF\xBF\xBD\n");
}

TEST(ClapHost, knows_the_main_and_audio_threads) {
  Host host(current_thread_id());
  const clap_host* h = host.clap();
  const auto* threads = ext<clap_host_thread_check>(host, "clap.thread-check");
  EXPECT_TRUE(threads->is_main_thread(h));
  // The audio thread is unknown until set_audio_thread records one.
  EXPECT_FALSE(threads->is_audio_thread(h)) << "no block has run yet";
  bool main_there = true, audio_there = false;
  std::thread([&] {
    // From the recording thread the host sees the audio thread and not the main one. Back on the
    // main thread, is_audio_thread is false again.
    host.set_audio_thread(current_thread_id());
    main_there = threads->is_main_thread(h);
    audio_there = threads->is_audio_thread(h);
  }).join();
  EXPECT_FALSE(main_there);
  EXPECT_TRUE(audio_there);
  EXPECT_FALSE(threads->is_audio_thread(h));
}

}  // namespace
}  // namespace orvane::clap
