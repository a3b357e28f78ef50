// The host objects of a VST3 process call, on their own.
#include <gtest/gtest.h>

#include "formats/vst3/process.h"

namespace orvane::vst3 {
namespace {

// Calls vtable slot `slot` of `object` the way a plug-in does, with raw pointers that
// may be null.
template <class R, class... Args>
R call_slot(void* object, int slot, Args... args) {
  using Fn = R (*)(void*, Args...);
  return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot])(object, args...);
}

TEST(Vst3ParamQueue, PointsAtOneOffsetOrBeyondCapacityCollapseIntoTheLast) {
  ParamQueue queue;
  queue.reset(7);
  int32 index = -1;
  EXPECT_EQ(queue.addPoint(0, 0.2, index), kResultOk);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(queue.addPoint(0, 0.7, index), kResultOk);
  EXPECT_EQ(index, 0) << "the same offset overwrites";
  EXPECT_EQ(queue.getPointCount(), 1);
  for (int32 offset = 1; offset < 200; ++offset) queue.addPoint(offset, offset / 1000.0, index);
  EXPECT_EQ(queue.getPointCount(), kParamPointCapacity);
  EXPECT_EQ(index, kParamPointCapacity - 1);
  int32 offset = 0;
  double value = 0.0;
  ASSERT_EQ(queue.getPoint(kParamPointCapacity - 1, offset, value), kResultOk);
  EXPECT_EQ(offset, 199);
  EXPECT_EQ(value, 0.199);
  // An earlier offset into a full queue keeps the later one.
  queue.addPoint(5, 0.5, index);
  ASSERT_EQ(queue.getPoint(kParamPointCapacity - 1, offset, value), kResultOk);
  EXPECT_EQ(offset, 199);
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(queue.getPoint(kParamPointCapacity, offset, value), kInvalidArgument);
  EXPECT_EQ(queue.getPoint(-1, offset, value), kInvalidArgument);
  value = 0.0;
  ASSERT_EQ((call_slot<tresult, int32, int32*, double*>(static_cast<IParamValueQueue*>(&queue), 5,
                                                        0, nullptr, &value)),
            kResultOk)
      << "a null output is skipped";
  EXPECT_EQ(value, 0.7);
}

TEST(Vst3ParamChanges, OneQueuePerIdUpTo256) {
  ParamChanges changes;
  int32 index = -1;
  IParamValueQueue* first = changes.addParameterData(5, index);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(index, 0);
  IParamValueQueue* second = changes.addParameterData(6, index);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(changes.addParameterData(5, index), first);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(changes.getParameterData(1), second);
  EXPECT_EQ(changes.getParameterData(2), nullptr);
  for (ParamID id = 100; changes.getParameterCount() < kParamQueueCount; ++id) {
    changes.add(id, 0, 0.5);
  }
  index = -1;
  EXPECT_EQ(changes.addParameterData(99999, index), nullptr);
  EXPECT_EQ(index, -1) << "left unwritten";
  changes.add(99999, 0, 1.0);
  EXPECT_EQ(changes.getParameterCount(), kParamQueueCount);
  // A reused queue starts empty.
  changes.clear();
  IParamValueQueue* reused = changes.addParameterData(8, index);
  EXPECT_EQ(reused, first);
  EXPECT_EQ(reused->getPointCount(), 0);
  EXPECT_EQ(reused->getParameterId(), 8u);
}

TEST(Vst3EventList, BoundsAndCapacity) {
  EventList list(2);
  Event e{};
  e.type = Event::kNoteOnEvent;
  e.sampleOffset = 3;
  EXPECT_EQ(list.addEvent(e), kResultOk);
  EXPECT_EQ(list.addEvent(e), kResultOk);
  EXPECT_EQ(list.addEvent(e), kResultFalse) << "full";
  EXPECT_EQ(list.getEventCount(), 2);
  Event out{};
  EXPECT_EQ(list.getEvent(1, out), kResultOk);
  EXPECT_EQ(out.sampleOffset, 3);
  EXPECT_EQ(list.getEvent(2, out), kInvalidArgument);
  EXPECT_EQ(list.getEvent(-1, out), kInvalidArgument);
  IEventList* raw = &list;
  EXPECT_EQ((call_slot<tresult, int32, Event*>(raw, 4, 0, nullptr)), kInvalidArgument);
  EXPECT_EQ((call_slot<tresult, Event*>(raw, 5, nullptr)), kInvalidArgument);
}

TEST(Vst3EventList, AnswersItsOwnInterfaceOnly) {
  EventList list(1);
  void* obj = &list;
  EXPECT_EQ(list.queryInterface(IParameterChanges::iid.data(), &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(list.queryInterface(IEventList::iid.data(), &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<IEventList*>(&list));
  EXPECT_EQ(list.queryInterface(FUnknown::iid.data(), &obj), kResultOk);
  EXPECT_EQ(list.release(), 2u);
  EXPECT_EQ(list.release(), 1u);
}

}  // namespace
}  // namespace orvane::vst3
