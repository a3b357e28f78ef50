// The host objects a VST3 plug-in calls, driven through their published interfaces
// exactly as a plug-in would call them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "formats/vst3/host.h"
#include "formats/vst3/util.h"

namespace orvane::vst3 {
namespace {

// The function in vtable slot `index` of an interface, called the way a C plug-in
// calls it; that is how a null reference parameter reaches us.
template <class Fn>
Fn slot(void* iface, int index) {
  // The first word of the object points at its vtable, so reading the object as void*** gives that
  // table; the entry at index is cast to a free function whose first argument is the interface
  // itself, which lets a caller pass nullptr where the C++ method takes a reference.
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(iface))[index]);
}

// Pops until try_pop reports nothing left and keeps the events in the order they were popped, so
// the tests can check the order in which the handler queued them.
std::vector<HandlerEvent> drain(Shared& shared) {
  std::vector<HandlerEvent> events;
  // e is declared once in the for-init and refilled by each try_pop; the loop ends on the first
  // failed pop.
  for (HandlerEvent e; shared.handler_events.try_pop(e);) events.push_back(e);
  return events;
}

TEST(Vst3HostApp, names_itself_and_answers_its_four_interfaces_on_one_count) {
  Ref<HostApp> host = HostApp::create();
  char16_t name[128];
  // Filling the buffer with 'x' first shows how far getName writes: "Orvane" and its zero take
  // indexes 0 to 6, so index 7 must still read 'x'.
  std::fill(std::begin(name), std::end(name), u'x');
  ASSERT_EQ(host->getName(name), kResultOk);
  EXPECT_EQ(std::u16string(name), u"Orvane");
  EXPECT_EQ(name[7], u'x');  // exactly six letters and a zero
  EXPECT_EQ(host->getName(nullptr), kInvalidArgument);

  // Each query below returns a Ref that holds its own reference, so the count check at the end
  // depends on which of these Refs are still alive.
  FUnknown* unknown = host->unknown();
  Ref<IPlugInterfaceSupport> support = query<IPlugInterfaceSupport>(unknown);
  ASSERT_TRUE(support);
  // Querying back to IHostApplication from the IPlugInterfaceSupport pointer must give the host's
  // own pointer, so all these interfaces are views of one object.
  EXPECT_EQ(query<IHostApplication>(support.get()).get(),
            static_cast<IHostApplication*>(host.get()));
  EXPECT_TRUE(query<IWaylandHost>(unknown));
  // Linux plug-ins look for the run loop on the context before any editor exists.
  Ref<IRunLoop> run_loop = query<IRunLoop>(unknown);
  ASSERT_TRUE(run_loop);
  EXPECT_EQ(query<IHostApplication>(run_loop.get()).get(),
            static_cast<IHostApplication*>(host.get()));
  EXPECT_FALSE(query<IPlugFrame>(unknown));
  // A non-null value is placed in out first, so the check below shows that a failed queryInterface
  // writes nullptr.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(unknown->queryInterface(IComponent::iid.bytes, &out), kNoInterface);
  EXPECT_EQ(out, nullptr);
  // `support` and `run_loop` hold references besides our own.
  EXPECT_EQ(unknown->addRef(), 4u);
  EXPECT_EQ(unknown->release(), 3u);
}

// The message id is passed first as the class id with an unrelated interface id, and the list id
// is passed second as the interface id; both are accepted.
TEST(Vst3HostApp, creates_messages_and_attribute_lists_by_either_id) {
  Ref<HostApp> host = HostApp::create();
  Uid unrelated = IComponent::iid;
  Uid message = IMessage::iid;
  Uid list = IAttributeList::iid;
  void* obj = reinterpret_cast<void*>(1);
  ASSERT_EQ(host->createInstance(message.bytes, unrelated.bytes, &obj), kResultOk);
  // adopt takes over the reference createInstance handed out instead of adding another, so the
  // message is released once when created goes away.
  Ref<IMessage> created = Ref<IMessage>::adopt(static_cast<IMessage*>(obj));
  // A new message has no id yet but already has an attribute list.
  EXPECT_EQ(created->getMessageID(), nullptr);
  ASSERT_NE(created->getAttributes(), nullptr);

  ASSERT_EQ(host->createInstance(unrelated.bytes, list.bytes, &obj), kResultOk);
  Ref<IAttributeList> attrs = Ref<IAttributeList>::adopt(static_cast<IAttributeList*>(obj));
  EXPECT_EQ(attrs->setInt("k", 5), kResultOk);

  obj = reinterpret_cast<void*>(1);
  // With neither id naming a creatable object the result is kNoInterface and obj is reset to
  // nullptr; null ids also give kNoInterface, while a null output pointer is kInvalidArgument.
  EXPECT_EQ(host->createInstance(unrelated.bytes, unrelated.bytes, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(host->createInstance(nullptr, nullptr, &obj), kNoInterface);
  EXPECT_EQ(host->createInstance(message.bytes, message.bytes, nullptr), kInvalidArgument);
}

TEST(Vst3HostApp, reports_the_interfaces_it_supports) {
  Ref<HostApp> host = HostApp::create();
  EXPECT_EQ(host->isPlugInterfaceSupported(IMidiMapping::iid.bytes), kResultTrue);
  EXPECT_EQ(host->isPlugInterfaceSupported(IComponent::iid.bytes), kResultTrue);
  EXPECT_EQ(host->isPlugInterfaceSupported(IEditController2::iid.bytes), kResultFalse);
  // A null id is answered with kResultFalse rather than an argument error.
  EXPECT_EQ(host->isPlugInterfaceSupported(nullptr), kResultFalse);
}

TEST(Vst3Handler, records_gestures_in_order_and_merges_edits_restarts_and_dirty_marks) {
  auto shared = std::make_shared<Shared>();
  Ref<Handler> handler = Handler::create(shared);
  // primary() and the IComponentHandler2 queried from it both write into the same Shared.
  Ref<IComponentHandler2> second = query<IComponentHandler2>(handler->primary());
  ASSERT_TRUE(second);
  handler->beginEdit(3);
  handler->performEdit(3, 0.25);
  handler->performEdit(3, 0.5);  // replaces the value the first PerformEdit will find
  handler->endEdit(3);
  // The two restart calls OR their flags into restart_flags rather than replacing them.
  handler->restartComponent(kLatencyChanged);
  handler->restartComponent(kParamValuesChanged);
  second->setDirty(false);
  EXPECT_FALSE(shared->dirty.load());
  second->setDirty(true);
  EXPECT_EQ(second->requestOpenEditor("editor"), kNotImplemented);
  EXPECT_EQ(second->startGroupEdit(), kResultOk);

  using K = HandlerEvent::Kind;
  const std::vector<HandlerEvent> events = drain(*shared);
  // Three events, not four: the second performEdit on parameter 3 updates the value held by the
  // first one instead of queueing another event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (HandlerEvent{K::BeginEdit, 3}));
  EXPECT_EQ(events[1].kind, K::PerformEdit);
  EXPECT_EQ(events[2], (HandlerEvent{K::EndEdit, 3}));
  ParamID id = 0;
  double value = 0.0;
  // A PerformEdit event carries only a slot in shared->edits; take on that slot gives the
  // parameter id and value.
  ASSERT_TRUE(shared->edits.take(events[1].slot, id, value));
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(shared->restart_flags.load(), kLatencyChanged | kParamValuesChanged);
  EXPECT_TRUE(shared->dirty.load());
  // The processor hears the newest edit once.
  ASSERT_TRUE(shared->to_processor.take(id, value));
  EXPECT_EQ(value, 0.5);
  EXPECT_FALSE(shared->to_processor.take(id, value));
}

TEST(Vst3Handler, a_storm_of_edits_keeps_one_event_per_parameter_and_the_newest_value) {
  auto shared = std::make_shared<Shared>();
  Ref<Handler> handler = Handler::create(shared);
  // More edits than the queue holds, from another thread as plug-ins do.
  std::thread([&] {
    for (int i = 1; i <= 20000; ++i) handler->performEdit(static_cast<ParamID>(i % 3), i / 20000.0);
  }).join();
  const std::vector<HandlerEvent> events = drain(*shared);
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::pair<ParamID, double>> newest;
  for (const HandlerEvent& e : events) {
    ParamID id = 0;
    double value = 0.0;
    ASSERT_TRUE(shared->edits.take(e.slot, id, value));
    newest.emplace_back(id, value);
  }
  // i % 3 sends i = 1, 2, 3 to ids 1, 2, 0, which sets the event order 1, 2, 0; the last writes
  // are i = 19999 to id 1 (19999 % 3 = 1), i = 20000 to id 2 (value 1.0) and i = 19998 to id 0.
  EXPECT_EQ(newest, (std::vector<std::pair<ParamID, double>>{
                        {1, 19999 / 20000.0}, {2, 1.0}, {0, 19998 / 20000.0}}));
}

TEST(Vst3Handler, gestures_beyond_the_budget_wait_for_the_next_idle) {
  auto shared = std::make_shared<Shared>();
  Ref<Handler> handler = Handler::create(shared);
  // Each of the kGestureBudget + 1 calls returns kResultOk, yet the drained events below hold only
  // kGestureBudget begins (ids 0 to kGestureBudget - 1) and then the edit; the begin for id
  // kGestureBudget is not among them.
  for (ParamID id = 0; id <= Shared::kGestureBudget; ++id)
    EXPECT_EQ(handler->beginEdit(id), kResultOk);
  // Edits still find room with the gesture budget spent.
  handler->performEdit(7, 0.5);
  std::vector<HandlerEvent> events = drain(*shared);
  ASSERT_EQ(events.size(), Shared::kGestureBudget + 1);
  EXPECT_EQ(events.front().id, 0u);
  EXPECT_EQ(events[Shared::kGestureBudget - 1].id, Shared::kGestureBudget - 1);
  EXPECT_EQ(events.back().kind, HandlerEvent::Kind::PerformEdit);
}

TEST(Vst3Stream, reads_what_is_there_and_writes_past_the_end_with_a_zero_gap) {
  Ref<Stream> stream = Stream::create({1, 2, 3, 4});
  std::uint8_t buffer[10] = {};
  int32 read = -1;
  // Starting at 2 of 4 bytes, a read of 10 yields only the 2 bytes left, 3 and 4, and still
  // returns kResultOk.
  ASSERT_EQ(stream->seek(2, kIBSeekSet, nullptr), kResultOk);
  ASSERT_EQ(stream->read(buffer, 10, &read), kResultOk);
  EXPECT_EQ(read, 2);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(buffer[1], 4);
  EXPECT_EQ(stream->read(nullptr, 0, &read), kResultOk);
  EXPECT_EQ(read, 0);
  // A negative size with no count pointer is accepted and reads nothing.
  EXPECT_EQ(stream->read(buffer, -5, nullptr), kResultOk);

  stream->rewind();
  // A null buffer is refused once the size is non-zero; with size 0 it was accepted above.
  EXPECT_EQ(stream->read(nullptr, 1, &read), kInvalidArgument);
  int64 position = -1;
  // Seeking past the end of the 4 bytes is allowed and reports 8, though nothing is written yet.
  ASSERT_EQ(stream->seek(8, kIBSeekSet, &position), kResultOk);
  EXPECT_EQ(position, 8);
  std::uint8_t two[2] = {9, 9};
  int32 written = -1;
  ASSERT_EQ(stream->write(two, 2, &written), kResultOk);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(stream->write(nullptr, 1, nullptr), kInvalidArgument);
  ASSERT_EQ(stream->tell(&position), kResultOk);
  EXPECT_EQ(position, 10);
  EXPECT_EQ(stream->tell(nullptr), kInvalidArgument);
  // Writing at 8 grows the data to 10 bytes, with positions 4 to 7 filled with zeros ahead of 9,
  // 9.
  EXPECT_EQ(stream->take(), (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 9, 9}));
}

TEST(Vst3Stream, refuses_negative_targets_and_unknown_modes_keeping_the_position) {
  Ref<Stream> stream = Stream::create({1, 2, 3, 4});
  int64 position = 0;
  // On 4 bytes, -1 from the end gives position 3, which every refused seek below must leave in
  // place.
  ASSERT_EQ(stream->seek(-1, kIBSeekEnd, &position), kResultOk);
  EXPECT_EQ(position, 3);
  struct Case {
    int64 pos;
    int32 mode;
  };
  // From position 3: mode 3 is not a seek mode, -4 from the current position and -5 from the end
  // would both land on -1, -1 from the start is negative, and INT64_MAX past 3 would exceed int64.
  for (const Case c : {Case{0, 3}, Case{-4, kIBSeekCur}, Case{-5, kIBSeekEnd}, Case{-1, kIBSeekSet},
                       Case{INT64_MAX, kIBSeekCur}}) {
    EXPECT_EQ(stream->seek(c.pos, c.mode, &position), kInvalidArgument) << c.pos << " " << c.mode;
    ASSERT_EQ(stream->tell(&position), kResultOk);
    EXPECT_EQ(position, 3);
  }
}

TEST(Vst3AttributeList, keeps_each_value_in_its_own_kind) {
  Ref<AttributeList> list = AttributeList::create();
  EXPECT_EQ(list->setInt("a", -7), kResultOk);
  int64 i = 0;
  double f = 0;
  EXPECT_EQ(list->getInt("a", i), kResultOk);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(list->getFloat("a", f), kResultFalse);
  // One key holds one value of one kind, so after this setFloat the integer under "a" is gone and
  // getInt fails.
  EXPECT_EQ(list->setFloat("a", 1.5), kResultOk);  // replaces the integer
  EXPECT_EQ(list->getInt("a", i), kResultFalse);
  EXPECT_EQ(list->getFloat("a", f), kResultOk);
  EXPECT_EQ(f, 1.5);
  // A null key is an argument error when setting but only kResultFalse when reading.
  EXPECT_EQ(list->setInt(nullptr, 1), kInvalidArgument);
  EXPECT_EQ(list->getInt(nullptr, i), kResultFalse);
  EXPECT_EQ(list->getInt("missing", i), kResultFalse);
  using GetInt = tresult (*)(IAttributeList*, AttrID, int64*);
  IAttributeList* iface = list.get();
  // Called through slot 4 as a GetInt with a null out pointer, the result only says whether an
  // integer is stored: "a" now holds a float, "n" an integer.
  EXPECT_EQ(slot<GetInt>(iface, 4)(iface, "a", nullptr), kResultFalse);
  EXPECT_EQ(list->setInt("n", 3), kResultOk);
  EXPECT_EQ(slot<GetInt>(iface, 4)(iface, "n", nullptr), kResultOk);
}

TEST(Vst3AttributeList, copies_strings_into_small_buffers_with_a_terminating_zero) {
  Ref<AttributeList> list = AttributeList::create();
  EXPECT_EQ(list->setString("s", nullptr), kInvalidArgument);
  ASSERT_EQ(list->setString("s", u"abc"), kResultOk);
  struct Case {
    uint32 size_in_bytes;
    std::u16string expected;
  };
  // The size is in bytes, so size / 2 units fit and one of them goes to the zero: 4 bytes give
  // "a", 2 bytes only the zero, 8 and 100 bytes all of "abc".
  for (const Case& c : {Case{4, u"a"}, Case{2, u""}, Case{100, u"abc"}, Case{8, u"abc"}}) {
    char16_t buffer[50];
    std::fill(std::begin(buffer), std::end(buffer), u'x');
    ASSERT_EQ(list->getString("s", buffer, c.size_in_bytes), kResultOk);
    EXPECT_EQ(std::u16string(buffer), c.expected) << c.size_in_bytes;
  }
  char16_t untouched[2] = {u'x', u'x'};
  // One byte holds no whole char16_t, so nothing is written, not even a zero; a null buffer is
  // also answered with kResultOk.
  EXPECT_EQ(list->getString("s", untouched, 1), kResultOk);
  EXPECT_EQ(untouched[0], u'x');
  EXPECT_EQ(list->getString("s", nullptr, 10), kResultOk);
}

TEST(Vst3AttributeList, hands_out_binary_values_it_keeps) {
  Ref<AttributeList> list = AttributeList::create();
  const std::uint8_t data[3] = {7, 8, 9};
  ASSERT_EQ(list->setBinary("b", data, 3), kResultOk);
  const void* out = nullptr;
  uint32 size = 0;
  ASSERT_EQ(list->getBinary("b", out, size), kResultOk);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(out, data, 3), 0);
  // The returned pointer differs from data, so the list keeps its own copy of the bytes.
  EXPECT_NE(out, static_cast<const void*>(data));
  // Null data with a non-zero size is stored as an empty value, which reads back with size 0.
  ASSERT_EQ(list->setBinary("empty", nullptr, 50), kResultOk);
  ASSERT_EQ(list->getBinary("empty", out, size), kResultOk);
  EXPECT_EQ(size, 0u);
  using GetBinary = tresult (*)(IAttributeList*, AttrID, const void**, uint32*);
  IAttributeList* iface = list.get();
  // Through slot 10 with a null data pointer the call still returns kResultOk.
  EXPECT_EQ(slot<GetBinary>(iface, 10)(iface, "b", nullptr, &size), kResultOk);
  int64 i;
  EXPECT_EQ(list->getInt("b", i), kResultFalse);
}

TEST(Vst3Message, keeps_a_copy_of_its_id_and_one_attribute_list) {
  Ref<Message> message = Message::create();
  std::string id = "ping";
  message->setMessageID(id.c_str());
  // Changing the caller's string afterwards must not reach the message, which keeps its own copy
  // of the id.
  id[0] = 'x';
  EXPECT_STREQ(message->getMessageID(), "ping");
  message->setMessageID(nullptr);
  EXPECT_EQ(message->getMessageID(), nullptr);
  IAttributeList* attrs = message->getAttributes();
  // getAttributes returns the same list each time, so values set through one pointer are seen
  // through the next.
  EXPECT_EQ(attrs, message->getAttributes());
  attrs->setInt("n", 1);
  int64 n = 0;
  EXPECT_EQ(message->getAttributes()->getInt("n", n), kResultOk);
}

TEST(Vst3Frame, records_the_latest_requested_size_at_least_one_pixel) {
  Ref<Frame> frame = Frame::create();
  // A null rect is refused and leaves no size pending.
  EXPECT_EQ(frame->resizeView(nullptr, nullptr), kInvalidArgument);
  EXPECT_FALSE(frame->take_pending_size());
  ViewRect first{0, 0, 300, 200};
  ViewRect degenerate{50, 10, 20, 10};
  ASSERT_EQ(frame->resizeView(nullptr, &first), kResultOk);
  ASSERT_EQ(frame->resizeView(nullptr, &degenerate), kResultOk);
  // Only the latest request is kept; degenerate gives width 20 - 50 = -30 and height 10 - 10 = 0,
  // both raised to 1.
  EXPECT_EQ(frame->take_pending_size(), (Frame::Size{1, 1}));
  // take_pending_size clears what it returns, so a second call finds nothing.
  EXPECT_FALSE(frame->take_pending_size());
  ViewRect offset{10, 20, 110, 70};
  frame->resizeView(nullptr, &offset);
  // The size is right - left by bottom - top: 110 - 10 = 100 and 70 - 20 = 50.
  EXPECT_EQ(frame->take_pending_size(), (Frame::Size{100, 50}));
}

// A plug-in's run-loop client: counts its callbacks and its references.
class Counting final : public IEventHandler, public ITimerHandler {
 public:
  // Answers no interface and clears obj.
  tresult queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  // The counts only move and never delete, since the object lives on the test's stack.
  uint32 addRef() override { return ++refs; }
  uint32 release() override { return --refs; }
  void onFDIsSet(FileDescriptor fd) override {
    ++fd_calls;
    char byte;
    (void)::read(fd, &byte, 1);
  }
  void onTimer() override { ++timer_calls; }
  // Starts at 1 for the test's own ownership; each registration the loop holds adds one.
  uint32 refs = 1;
  int fd_calls = 0;
  int timer_calls = 0;
};

TEST(Vst3Frame, is_the_run_loop_calling_readable_descriptors_and_due_timers) {
  Ref<Frame> frame = Frame::create();
  Ref<IRunLoop> loop = query<IRunLoop>(frame->primary());
  ASSERT_TRUE(loop);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Counting client;
  ASSERT_EQ(loop->registerEventHandler(&client, pipe_fds[0]), kResultOk);
  ASSERT_EQ(loop->registerTimer(&client, 10), kResultOk);
  // Both registrations took a reference: 1 + 2 = 3.
  EXPECT_EQ(client.refs, 3u);

  const auto start = Frame::Clock::now();
  // At the start time no timer is due and the pipe is empty, so nothing is called.
  frame->service(start);
  EXPECT_EQ(client.fd_calls, 0);
  EXPECT_EQ(client.timer_calls, 0);
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  // 11 ms is past the 10 ms interval and a byte is waiting, so each callback runs once.
  frame->service(start + std::chrono::milliseconds(11));
  EXPECT_EQ(client.fd_calls, 1);
  EXPECT_EQ(client.timer_calls, 1);
  // Far behind schedule: one call, not one per missed interval.
  frame->service(start + std::chrono::seconds(5));
  EXPECT_EQ(client.timer_calls, 2);

  EXPECT_EQ(loop->unregisterTimer(&client), kResultOk);
  // A second unregister of the same timer is refused as an unknown handler.
  EXPECT_EQ(loop->unregisterTimer(&client), kInvalidArgument);
  // One descriptor handler and no timers are left registered.
  EXPECT_EQ(frame->registrations(), (std::pair<std::size_t, std::size_t>{1, 0}));
  frame->clear_run_loop();
  // clear_run_loop releases the remaining registration, bringing refs back to the test's single
  // one.
  EXPECT_EQ(client.refs, 1u);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace orvane::vst3
