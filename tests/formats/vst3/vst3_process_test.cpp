// The host objects of a VST3 process call, on their own, and the parameter values
// the main thread hands a processor block by block.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "formats/vst3/process.h"
#include "formats/vst3/vst3_support.h"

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

// OrvaneSplit with its processor, run block by block on this thread as a worker runs
// it. Its probe shows the parameter changes of the last block.
class Vst3Values : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kFrames = 64;
  static constexpr const char* kSplitId = "4F52564F55525301436F6D7000000001";

  void SetUp() override {
    probe_ = testing::fresh_probe("OrvaneSplit");
    ASSERT_NE(probe_, nullptr);
    auto opened = Vst3Plugin::open(testing::info_for("OrvaneSplit", kSplitId));
    ASSERT_TRUE(opened) << opened.error().chain();
    plugin_ = std::move(*opened);
  }
  void TearDown() override {
    processor_.reset();
    plugin_.reset();
    bury();
  }
  void start() {
    auto made = plugin_->processor(48000.0, kFrames);
    ASSERT_TRUE(made) << made.error().chain();
    processor_ = std::move(*made);
  }
  void run(std::vector<orvane::Event> events = {}) {
    ProcessBlock block;
    block.input_left = block.input_right = silence_;
    block.output_left = left_;
    block.output_right = right_;
    block.events = events;
    block.frames = kFrames;
    processor_->process(block);
  }
  // The first point of each queue of the last block, by id.
  std::map<ParamID, std::pair<int32, double>> block_params() const {
    std::map<ParamID, std::pair<int32, double>> out;
    for (int32 i = 0; i < probe_->block_params && i < 300; ++i) {
      out[probe_->block_param_ids[i]] = {probe_->block_first_offsets[i],
                                         probe_->block_first_values[i]};
    }
    return out;
  }
  // The value of the first parameter (Gain, id 1) in the component's saved state.
  double saved_gain() {
    const auto saved = plugin_->save_state();
    EXPECT_TRUE(saved);
    double gain = -1.0;
    if (saved && saved->size() >= 24) std::memcpy(&gain, saved->data() + 16, sizeof gain);
    return gain;
  }

  testing::Probe* probe_ = nullptr;
  std::unique_ptr<Vst3Plugin> plugin_;
  std::unique_ptr<Processor> processor_;
  std::vector<float> silence_ = std::vector<float>(kFrames, 0.0f);
  std::vector<float> left_ = std::vector<float>(kFrames), right_ = std::vector<float>(kFrames);
};

TEST_F(Vst3Values, changes_beyond_one_blocks_queues_wait_behind_the_blocks_own_events) {
  start();
  plugin_->set_value(1, 0.2);
  for (ParamID id = 1000; id < 1300; ++id) plugin_->set_value(id, (id - 1000) / 300.0);
  // The block's own automation keeps its room; a value from before the block goes
  // ahead of its points.
  run({orvane::Event::param_value(10, 7, 0.25), orvane::Event::param_value(40, 1, 0.5)});
  std::set<ParamID> seen;
  auto params = block_params();
  EXPECT_EQ(probe_->block_params, kParamQueueCount);
  EXPECT_EQ(params[7], (std::pair<int32, double>{10, 0.25}));
  EXPECT_EQ(params[1], (std::pair<int32, double>{0, 0.2}));
  for (const auto& [id, point] : params) {
    if (id >= 1000) {
      EXPECT_EQ(point, (std::pair<int32, double>{0, (id - 1000) / 300.0}));
      seen.insert(id);
    }
  }
  // What did not fit comes with the next block, nothing lost.
  run();
  EXPECT_EQ(probe_->block_params, 300 - (kParamQueueCount - 2));
  for (const auto& [id, point] : block_params()) seen.insert(id);
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(*seen.begin(), 1000u);
  run();
  EXPECT_EQ(probe_->block_params, 0);
}

TEST_F(Vst3Values, values_from_before_the_processor_are_the_newest_of_the_editor_and_the_host) {
  plugin_->set_value(1, 0.2);
  probe_->handler->performEdit(1, 0.8);  // the editor moves it after the host did
  // An editor open before audio starts: far more edits than any queue holds.
  for (int i = 1; i <= 5000; ++i) probe_->handler->performEdit(2, i / 5000.0);
  start();
  run();
  EXPECT_EQ(block_params(),
            (std::map<ParamID, std::pair<int32, double>>{{1, {0, 0.8}}, {2, {0, 1.0}}}));
}

TEST_F(Vst3Values, nothing_queued_before_a_state_load_lands_after_it) {
  start();
  run();
  std::vector<std::uint8_t> preset = *plugin_->save_state();
  const double loud = 0.9;
  std::memcpy(preset.data() + 16, &loud, sizeof loud);
  plugin_->set_value(1, 0.1);
  ASSERT_TRUE(plugin_->load_state(preset));
  run();
  EXPECT_EQ(probe_->block_params, 0);
  EXPECT_EQ(saved_gain(), 0.9);
}

}  // namespace
}  // namespace orvane::vst3
