/*
 * Drives WriteToGadget against a simulated gadget and checks how it cuts a buffer into GATT writes
 * and what happens when one cannot go through. Each test opens a link through LinkFixture, calls
 * WriteToGadget directly, then reads the simulator's record of writes and the console's error
 * lines. Faults are scripted after the link is open and before the call, so that they hit the
 * write path and not the setup. The last test runs the write on a second thread and releases the
 * link in the middle of it.
 */
#include "link/client_to_gadget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "link/link_fixture.h"
#include "link/release_gatt_link.h"

namespace quorvane::ble::testing {
namespace {

using sim::SimOp;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Stream = FakeConsole::Stream;

// The uint8_t counter wraps, so bytes 0 and 256 are both 0.
std::vector<uint8_t> Counting(size_t count) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

// Chunks holds the expected write sizes in order and adds up to Length. Where HasSession is false,
// MaxPdu must have no effect.
struct ChunkCase {
  const char* Name;
  uint16_t MaxPdu;
  bool HasSession;
  int32_t Length;
  std::vector<size_t> Chunks;
};

class WriteToGadgetChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(WriteToGadgetChunks, SplitsAtMaxPduMinusThreeAndKeepsTheBytesInOrder) {
  const ChunkCase& c = GetParam();
  sim::SimGadget gadget = sim::EchoGadget();
  gadget.MaxPduSize = c.MaxPdu;
  gadget.HasSession = c.HasSession;
  // The gadget has to be scripted from the case before the fixture is built with it, so the
  // fixture is a local here and not the base of the suite.
  LinkFixture f(OneGadget(gadget));
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  std::vector<uint8_t> bytes = Counting(static_cast<size_t>(c.Length));

  WriteToGadget(f.State, f.Console, bytes.data(), c.Length);

  EXPECT_EQ(f.WriteSizes(), c.Chunks);
  EXPECT_EQ(f.Sim->ReceivedBytes("Quorvane-Sim"), bytes);
  // Every chunk must carry the link's option, not just the first one.
  for (const auto& write : f.Sim->Writes()) {
    EXPECT_EQ(write.Option, GattWriteOption::WriteWithoutResponse);
  }
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
}

// 25 * 20 = 500, and the last 12 bytes make up the 512.
std::vector<size_t> TwentyFiveOfTwentyThenTwelve() {
  std::vector<size_t> chunks(25, 20);
  chunks.push_back(12);
  return chunks;
}

// A chunk is the maximum PDU less the 3 bytes of ATT opcode and handle, at most 512, and 20
// without a session. So 247 gives 244 and a 512-byte block goes as 244 + 244 + 24, while 517 would
// give 514, is held to 512 and leaves 6 of the 1030 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteToGadgetChunks,
    ::testing::Values(ChunkCase{"Keepalive", 247, true, 1, {1}},
                      ChunkCase{"TwentyAtPdu23", 23, true, 20, {20}},
                      ChunkCase{"TwentyOneAtPdu23", 23, true, 21, {20, 1}},
                      ChunkCase{"Pdu24GivesChunksOf21", 24, true, 43, {21, 21, 1}},
                      ChunkCase{"BlockAtPdu247", 247, true, 512, {244, 244, 24}},
                      ChunkCase{"BlockAtPdu23", 23, true, 512, TwentyFiveOfTwentyThenTwelve()},
                      ChunkCase{"Pdu517StopsAtTheAttributeMaximum", 517, true, 1030, {512, 512, 6}},
                      ChunkCase{"NoSessionMeansTwenty", 247, false, 41, {20, 20, 1}}),
    [](const auto& info) { return info.param.Name; });

TEST(WriteToGadget, UsesTheWriteOptionOfTheLink) {
  sim::SimGadget gadget = sim::EchoGadget();
  // With Write but not WriteWithoutResponse among its properties, the gadget leaves the link only
  // the acknowledged kind of write.
  gadget.Properties = GattCharacteristicProperties::Write | GattCharacteristicProperties::Notify;
  LinkFixture f(OneGadget(gadget));
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  uint8_t byte = 0x2A;

  WriteToGadget(f.State, f.Console, &byte, 1);

  ASSERT_EQ(f.Sim->Writes().size(), 1u);
  EXPECT_EQ(f.Sim->Writes()[0].Option, GattWriteOption::WriteWithResponse);
}

TEST(WriteToGadget, DropsBytesSilentlyWhileTheLinkIsDown) {
  LinkFixture f;
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  std::vector<uint8_t> bytes = Counting(30);

  // Two ways of having no usable link: first the flag is down while the snapshot stays in place,
  // then the flag is up but the snapshot is empty. Either must stop the write by itself.
  f.State.LinkReady = false;  // lost, not yet released
  WriteToGadget(f.State, f.Console, bytes.data(), 30);
  PublishLink(f.State, std::make_shared<LinkSnapshot>());  // ready, without a characteristic
  WriteToGadget(f.State, f.Console, bytes.data(), 30);

  // Counting calls, not received bytes, shows that no write was even tried.
  EXPECT_EQ(f.Sim->CallCount(SimOp::Write), 0);
  EXPECT_THAT(f.Console.Writes(), IsEmpty());
}

TEST(WriteToGadget, FailureOnTheSecondOfThreeChunksDropsTheRestAndTheNextCallWritesAgain) {
  LinkFixture f;
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  std::vector<uint8_t> bytes = Counting(512);
  // The 2 picks the second write call, so the first 244 bytes still get through.
  f.Sim->FailCall(SimOp::Write, ErrorCodes::DeviceNotConnected, 2);

  WriteToGadget(f.State, f.Console, bytes.data(), 512);

  std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 244);
  EXPECT_EQ(f.Sim->ReceivedBytes("Quorvane-Sim"), first);
  // 512 bytes need three writes (244, 244, 24); a count of 2 means the last was not tried after
  // the failure.
  EXPECT_EQ(f.Sim->CallCount(SimOp::Write), 2);
  EXPECT_THAT(f.Lines(Stream::Err),
              ElementsAre("[!] BLE Write failed: The device is not connected.\n"));

  WriteToGadget(f.State, f.Console, bytes.data(), 3);
  // WriteSizes lists the failed attempt too, hence the second 244, which ReceivedBytes did not
  // show above. The 3 is the new call: nothing of the dropped block is sent later.
  EXPECT_EQ(f.WriteSizes(), (std::vector<size_t>{244, 244, 3}));
  EXPECT_EQ(f.Lines(Stream::Err).size(), 1u);
}

struct StatusCase {
  GattCommunicationStatus Status;
  const char* Line;
};

class WriteToGadgetStatus : public ::testing::TestWithParam<StatusCase> {};

// A write the gadget refused is a failure, not success: the caller's later bytes would
// otherwise go out after a hole.
TEST_P(WriteToGadgetStatus, NonSuccessStatusIsReportedAndDropsTheRest) {
  LinkFixture f;
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  std::vector<uint8_t> bytes = Counting(512);
  f.Sim->CompleteWriteWith(GetParam().Status, 1);

  WriteToGadget(f.State, f.Console, bytes.data(), 512);

  // The block needs three writes, so a single call shows that the refusal of the first one ended
  // the loop.
  EXPECT_EQ(f.Sim->CallCount(SimOp::Write), 1);
  EXPECT_THAT(f.Sim->ReceivedBytes("Quorvane-Sim"), IsEmpty());
  EXPECT_THAT(f.Lines(Stream::Err), ElementsAre(GetParam().Line));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteToGadgetStatus,
    ::testing::Values(StatusCase{GattCommunicationStatus::Unreachable,
                                 "[!] BLE Write failed: Gadget unreachable (GATT status 1)\n"},
                      StatusCase{GattCommunicationStatus::ProtocolError,
                                 "[!] BLE Write failed: GATT protocol error (GATT status 2)\n"},
                      StatusCase{
                          GattCommunicationStatus::AccessDenied,
                          "[!] BLE Write failed: Access denied by the gadget (GATT status 3)\n"}));

TEST(WriteToGadget, FailingMaxPduReadIsReportedLikeAWriteFailureAndDropsTheBytes) {
  LinkFixture f;
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  // The size is read from the session during the call, so this failure comes before a chunk can be
  // cut.
  f.Sim->FailCall(SimOp::SessionMaxPduSize, ErrorCodes::Closed);
  uint8_t byte = 0;

  WriteToGadget(f.State, f.Console, &byte, 1);

  EXPECT_EQ(f.Sim->CallCount(SimOp::Write), 0);
  EXPECT_THAT(f.Lines(Stream::Err),
              ElementsAre("[!] BLE Write failed: The object has been closed.\n"));
  // The lock was given back: the link can still be released.
  ASSERT_TRUE(f.State.GattLinkLock.try_lock());
  // The try_lock above made this thread the owner, and a mutex must not be destroyed while it is
  // held.
  f.State.GattLinkLock.unlock();
}

TEST(WriteToGadget, HoldsNoLockWhileAWriteIsUnderWaySoTheLinkCanBeReleasedMeanwhile) {
  LinkFixture f;
  std::shared_ptr<GattCharacteristic> notify;
  auto device = f.OpenLinkByHand(notify);
  // 300 bytes make two chunks, 244 and 56, so there is a rest to drop once the first write fails.
  std::vector<uint8_t> bytes = Counting(300);
  f.Sim->HoldWrites(true);

  std::thread writer([&] { WriteToGadget(f.State, f.Console, bytes.data(), 300); });
  // Waiting for the held write puts the release in the middle of it; without this the release
  // could come before the writer had started.
  ASSERT_TRUE(f.Sim->WaitForHeldWrites(1));
  // Would deadlock if the write held GattLinkLock.
  GattLink link;
  link.Device = device;
  link.NotifyCharacteristic = notify;
  ReleaseGattLink(f.State, f.Console, link);
  // The writes have to be let go before the join, which could otherwise wait forever on the held
  // one.
  f.Sim->HoldWrites(false);
  writer.join();

  // The write in flight belonged to the released link: it fails, and the rest is dropped.
  EXPECT_EQ(f.Sim->CallCount(SimOp::Write), 1);
  EXPECT_THAT(f.Lines(Stream::Err),
              ElementsAre("[!] BLE Write failed: Gadget unreachable (GATT status 1)\n"));
}

}  // namespace
}  // namespace quorvane::ble::testing
