#include "formats/vst3/process.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane::vst3 {
namespace {

// The processor owns these objects; a plug-in's references only count.
tresult answer(FUnknown* self, const Uid& own, const TUID iid, void** obj,
               std::atomic<uint32>& references) {
  if (obj == nullptr) return kInvalidArgument;
  if (FUnknown::iid.matches(iid) || own.matches(iid)) {
    references.fetch_add(1, std::memory_order_relaxed);
    *obj = self;
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 count_up(std::atomic<uint32>& references) {
  return references.fetch_add(1, std::memory_order_relaxed) + 1;
}
uint32 count_down(std::atomic<uint32>& references) {
  // Never below the processor's own reference.
  uint32 now = references.load(std::memory_order_relaxed);
  while (now > 1 && !references.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
  return now > 1 ? now - 1 : 1;
}

// Plug-ins pass these arguments as pointers; a reference parameter can still be null
// across the binary interface, so the check must not be optimised away.
template <class T>
bool is_null(T& argument) {
  T* pointer = &argument;
  __asm__("" : "+r"(pointer));
  return pointer == nullptr;
}

}  // namespace

// ---- EventList ----

EventList::EventList(int32 capacity)
    : events_(std::make_unique<Event[]>(static_cast<std::size_t>(std::max(capacity, 1)))),
      capacity_(capacity) {}

tresult EventList::queryInterface(const TUID iid, void** obj) {
  return answer(this, IEventList::iid, iid, obj, references_);
}
uint32 EventList::addRef() {
  return count_up(references_);
}
uint32 EventList::release() {
  return count_down(references_);
}
int32 EventList::getEventCount() {
  return count_;
}

tresult EventList::getEvent(int32 index, Event& e) {
  if (is_null(e) || index < 0 || index >= count_) return kInvalidArgument;
  e = events_[index];
  return kResultOk;
}

tresult EventList::addEvent(Event& e) {
  if (is_null(e)) return kInvalidArgument;
  if (count_ >= capacity_) return kResultFalse;
  events_[count_++] = e;
  return kResultOk;
}

// ---- ParamQueue ----

tresult ParamQueue::queryInterface(const TUID iid, void** obj) {
  return answer(this, IParamValueQueue::iid, iid, obj, references_);
}
uint32 ParamQueue::addRef() {
  return count_up(references_);
}
uint32 ParamQueue::release() {
  return count_down(references_);
}

tresult ParamQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  if (!is_null(sampleOffset)) sampleOffset = points_[index].offset;
  if (!is_null(value)) value = points_[index].value;
  return kResultOk;
}

tresult ParamQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
  int32 written;
  if (count_ > 0 && (count_ == kParamPointCapacity || points_[count_ - 1].offset == sampleOffset)) {
    Point& last = points_[count_ - 1];
    last.offset = std::max(last.offset, sampleOffset);
    last.value = value;
    written = count_ - 1;
  } else {
    points_[count_] = Point{sampleOffset, value};
    written = count_++;
  }
  if (!is_null(index)) index = written;
  return kResultOk;
}

void ParamQueue::add(int32 offset, ParamValue value) {
  int32 index;
  addPoint(offset, value, index);
}

// ---- ParamChanges ----

ParamChanges::ParamChanges() : queues_(std::make_unique<ParamQueue[]>(kParamQueueCount)) {}

tresult ParamChanges::queryInterface(const TUID iid, void** obj) {
  return answer(this, IParameterChanges::iid, iid, obj, references_);
}
uint32 ParamChanges::addRef() {
  return count_up(references_);
}
uint32 ParamChanges::release() {
  return count_down(references_);
}

IParamValueQueue* ParamChanges::getParameterData(int32 index) {
  if (index < 0 || index >= count_) return nullptr;
  return &queues_[index];
}

ParamQueue* ParamChanges::find_or_add(ParamID id, int32& index) {
  for (int32 i = 0; i < count_; ++i) {
    if (queues_[i].getParameterId() == id) {
      index = i;
      return &queues_[i];
    }
  }
  if (count_ >= kParamQueueCount) return nullptr;
  ParamQueue& queue = queues_[count_];
  queue.reset(id);
  index = count_++;
  return &queue;
}

IParamValueQueue* ParamChanges::addParameterData(const ParamID& id, int32& index) {
  if (is_null(id)) return nullptr;
  int32 found = 0;
  ParamQueue* queue = find_or_add(id, found);
  if (queue != nullptr && !is_null(index)) index = found;
  return queue;
}

void ParamChanges::add(ParamID id, int32 offset, ParamValue value) {
  int32 index;
  if (ParamQueue* queue = find_or_add(id, index)) queue->add(offset, value);
}

}  // namespace orvane::vst3
