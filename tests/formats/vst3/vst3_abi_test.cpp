// Our VST3 declarations against the published layout: the vtable slot of every
// method (a wrong order would call the wrong function) and the byte order of ids.

#include <gtest/gtest.h>

#include <cstring>

#include "formats/vst3/abi.h"

namespace orvane::vst3 {
namespace {

// With the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its slot in the vtable.
template <typename F>
std::ptrdiff_t slot_of(F member) {
  // Under the Itanium ABI, a pointer to a member function is two words: the function part and a
  // this-adjustment.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof words);
  // The first word holds 1 plus the slot's byte offset. With 8-byte pointers, slot 2 is stored as
  // 17, and (17 - 1) / 8 = 2.
  return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Slots count from the start of the full vtable. FUnknown's three methods take slots 0 to 2, so
// `release` is 2 and a derived interface's own methods continue after its bases, such as
// `IPluginBase::terminate` at 4.
TEST(Vst3Abi, every_method_sits_in_its_published_vtable_slot) {
  struct Case {
    const char* name;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
  };
  const Case cases[] = {
      {"FUnknown::release", slot_of(&FUnknown::release), 2},
      {"IPluginBase::terminate", slot_of(&IPluginBase::terminate), 4},
      {"IPluginFactory::createInstance", slot_of(&IPluginFactory::createInstance), 6},
      {"IPluginFactory2::getClassInfo2", slot_of(&IPluginFactory2::getClassInfo2), 7},
      {"IPluginFactory3::getClassInfoUnicode", slot_of(&IPluginFactory3::getClassInfoUnicode), 8},
      {"IPluginFactory3::setHostContext", slot_of(&IPluginFactory3::setHostContext), 9},
      {"IComponent::getControllerClassId", slot_of(&IComponent::getControllerClassId), 5},
      {"IComponent::setActive", slot_of(&IComponent::setActive), 11},
      {"IComponent::getState", slot_of(&IComponent::getState), 13},
      {"IAudioProcessor::setBusArrangements", slot_of(&IAudioProcessor::setBusArrangements), 3},
      {"IAudioProcessor::getLatencySamples", slot_of(&IAudioProcessor::getLatencySamples), 6},
      {"IAudioProcessor::process", slot_of(&IAudioProcessor::process), 9},
      {"IAudioProcessor::getTailSamples", slot_of(&IAudioProcessor::getTailSamples), 10},
      {"IEditController::setComponentState", slot_of(&IEditController::setComponentState), 5},
      {"IEditController::getParamValueByString", slot_of(&IEditController::getParamValueByString),
       11},
      {"IEditController::createView", slot_of(&IEditController::createView), 17},
      {"IEditController2::openAboutBox", slot_of(&IEditController2::openAboutBox), 5},
      {"IConnectionPoint::notify", slot_of(&IConnectionPoint::notify), 5},
      {"IMessage::getAttributes", slot_of(&IMessage::getAttributes), 5},
      {"IAttributeList::getBinary", slot_of(&IAttributeList::getBinary), 10},
      {"IUnitInfo::setUnitProgramData", slot_of(&IUnitInfo::setUnitProgramData), 14},
      {"IMidiMapping::getMidiControllerAssignment",
       slot_of(&IMidiMapping::getMidiControllerAssignment), 3},
      {"INoteExpressionController::getNoteExpressionValueByString",
       slot_of(&INoteExpressionController::getNoteExpressionValueByString), 6},
      {"IHostApplication::createInstance", slot_of(&IHostApplication::createInstance), 4},
      {"IPlugInterfaceSupport::isPlugInterfaceSupported",
       slot_of(&IPlugInterfaceSupport::isPlugInterfaceSupported), 3},
      {"IWaylandHost::closeWaylandConnection", slot_of(&IWaylandHost::closeWaylandConnection), 4},
      {"IComponentHandler::restartComponent", slot_of(&IComponentHandler::restartComponent), 6},
      {"IComponentHandler2::finishGroupEdit", slot_of(&IComponentHandler2::finishGroupEdit), 6},
      {"IBStream::tell", slot_of(&IBStream::tell), 6},
      {"IPlugView::attached", slot_of(&IPlugView::attached), 4},
      {"IPlugView::setFrame", slot_of(&IPlugView::setFrame), 12},
      {"IPlugView::checkSizeConstraint", slot_of(&IPlugView::checkSizeConstraint), 14},
      {"IPlugFrame::resizeView", slot_of(&IPlugFrame::resizeView), 3},
      {"IEventList::addEvent", slot_of(&IEventList::addEvent), 5},
      {"IParameterChanges::addParameterData", slot_of(&IParameterChanges::addParameterData), 5},
      {"IParamValueQueue::addPoint", slot_of(&IParamValueQueue::addPoint), 6},
      {"IRunLoop::unregisterTimer", slot_of(&IRunLoop::unregisterTimer), 6},
      {"IEventHandler::onFDIsSet", slot_of(&IEventHandler::onFDIsSet), 3},
      {"ITimerHandler::onTimer", slot_of(&ITimerHandler::onTimer), 3},
  };
  // Each case's name is printed on a mismatch, so a wrong slot points straight to its method.
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

// Checks that the 16 id bytes are stored in the order given by the test tables, and that `matches`
// compares raw bytes and returns false for a null pointer instead of reading it.
TEST(Vst3Abi, ids_are_their_four_words_written_big_endian) {
  const unsigned char component[16] = {0xE8, 0x31, 0xFF, 0x31, 0xF2, 0xD5, 0x43, 0x01,
                                       0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78, 0x02};
  EXPECT_EQ(std::memcmp(IComponent::iid.bytes, component, 16), 0);
  const unsigned char unknown[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(std::memcmp(FUnknown::iid.bytes, unknown, 16), 0);
  EXPECT_TRUE(IComponent::iid.matches(reinterpret_cast<const char*>(component)));
  EXPECT_FALSE(IComponent::iid.matches(nullptr));
}

}  // namespace
}  // namespace orvane::vst3
