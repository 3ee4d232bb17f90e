// The one way the kernel talks to its host: a message code and one
// pointer-sized argument, answered with 32 bits.
//
// The engine wrapper installs its bridge function with itself as the host;
// tests install their own. Without a callback every message is answered 0. The callback may
// throw; the kernel does not catch it (the exception leaves the kernel call
// at that point). Process-wide and unguarded, like the rest of the kernel.
#pragma once

#include <cstdint>

#include "runtime/kernel_messages.h"

namespace qivkernel {

// Message codes the kernel sends (the host's answers are described where
// they are used).
namespace msg {
inline constexpr uint32_t kPrint = 257;
inline constexpr uint32_t kYield = 258;
inline constexpr uint32_t kDone = 259;
inline constexpr uint32_t kProgress = 264;
inline constexpr uint32_t kSectorImage = 267;
inline constexpr uint32_t kObjectName = 268;
inline constexpr uint32_t kVirusName = 272;
inline constexpr uint32_t kBaseDate = 273;
inline constexpr uint32_t kBaseDone = 274;
inline constexpr uint32_t kObjectDone = 512;
inline constexpr uint32_t kObjectBegin = 523;
inline constexpr uint32_t kEntryName = 525;
inline constexpr uint32_t kEntryExtracted = 530;
inline constexpr uint32_t kCannotOpen = 1024;
inline constexpr uint32_t kBadBase = 1026;
inline constexpr uint32_t kEntryMissing = 1027;
inline constexpr uint32_t kModuleNotLinked = 1029;
inline constexpr uint32_t kCheckSignature = 2048;
inline constexpr uint32_t kBaseSignatureBad = 2049;
inline constexpr uint32_t kSetSignatureBad = 2050;
inline constexpr uint32_t kBaseOpenFailed = 2054;
inline constexpr uint32_t kSetOpenFailed = 2055;
inline constexpr uint32_t kSavePages = 4113;
inline constexpr uint32_t kNextVolume = 12288;
inline constexpr uint32_t kPassword = 20480;
// Messages of the object scan.
inline constexpr uint32_t kAskAction = 263;
inline constexpr uint32_t kCureImpossible = 266;
inline constexpr uint32_t kFound = 514;
inline constexpr uint32_t kCuredObject = 515;
inline constexpr uint32_t kWarning = 516;
inline constexpr uint32_t kSuspicion = 517;
inline constexpr uint32_t kPackedFound = 518;
inline constexpr uint32_t kArchiveFound = 519;
inline constexpr uint32_t kDeletedObject = 520;
inline constexpr uint32_t kContainerDamaged = 521;
inline constexpr uint32_t kNotCured = 522;
inline constexpr uint32_t kArchiveDone = 524;
inline constexpr uint32_t kSuspicionRecord = 528;
inline constexpr uint32_t kBaseMark = 529;
inline constexpr uint32_t kUnpacked = 531;
inline constexpr uint32_t kUnpackerStarts = 532;
inline constexpr uint32_t kExtractorStarts = 533;
inline constexpr uint32_t kUnpackDone = 576;
inline constexpr uint32_t kBeforeObject = 577;
inline constexpr uint32_t kArchiveAt = 782;
inline constexpr uint32_t kBeforeNested = 783;
inline constexpr uint32_t kAfterUnpack = 4114;
inline constexpr uint32_t kAfterExtract = 4115;
inline constexpr uint32_t kRecordTrace = 8192;
}  // namespace msg

// Answers of message 2048 that mean "the file cannot be used at all".
inline constexpr uint32_t kSignatureCannotOpen = static_cast<uint32_t>(-1007);
inline constexpr uint32_t kSignatureUnusable = static_cast<uint32_t>(-1011);

// Installs the host's callback (empty: answer every message with 0) and the
// host object it serves, which engine_callback_host answers until the next
// installation. This registration is the one place that ties the process's
// kernel to its host: a callback that is a plain function (the wrapper's
// bridge) finds its object here.
void set_engine_callback(KernelMessageSink callback, void* host = nullptr);
// The host object of the installed callback; null when none was given.
void* engine_callback_host();

// Sends one message and returns the answer.
uint32_t kernel_send(uint32_t code, const void* arg);

}  // namespace qivkernel
