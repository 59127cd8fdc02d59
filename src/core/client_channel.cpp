#include "core/client_channel.h"

namespace quorvane {

void ClientChannel::Install(int) {}
void ClientChannel::Drop() {}
void ClientChannel::SendToClient(std::span<const uint8_t>) {}
void ClientChannel::FlushBacklog() {}
bool ClientChannel::HasBacklog() { return false; }
bool ClientChannel::Overflowed() { return false; }
void ClientChannel::FlushLocked() {}

}  // namespace quorvane
