// The buffer that an owner lends to the read side of its socket. A reader
// of large fixed-size units would otherwise have every byte copied twice
// on its way in (kernel to read-ahead, read-ahead to the unit); read
// straight into the unit, each byte is copied once.
#include "wirekit/platform/socket/detail/SocketNotifier.h"

#include <algorithm>

namespace wirekit::detail {

namespace {

// The most one plain read copies into the target. The segments that arrive
// while a read copies wait, unacknowledged, until the read ends: one read
// of a large record (megabytes, a millisecond of copying) stalls a sender
// that has its congestion window out, and over loopback it was seen to
// leave many segments out of order and sent twice. With reads of this
// size, 4 MiB records came with about a tenth of the out-of-order segments
// and a third of the retransmissions, and 1-8 MiB records moved 7-22 %
// faster. Reads of a few segments keep the acknowledgements going while
// the target fills.
constexpr std::size_t kTargetPiece = 64 * 1024;

}  // namespace

void SocketNotifier::LendTarget(void* buffer, std::size_t length) {
  m_target = static_cast<char*>(buffer);
  m_targetLength = length;
  // Bytes read ahead before the loan come first in the stream: they are the
  // target's too. Only a peer that sent before it was asked leaves any.
  m_targetFilled = m_buffer.CopyOut(buffer, length);
  m_targetNew = m_targetFilled > 0;
  if (m_targetNew) {
    m_buffer.Consume(m_targetFilled);
    m_consumed = true;
    m_full = m_full && m_buffer.Size() > Cap() / 2;
  }
  // Inside this socket's own notice the dispatch settles once it is done.
  if (!m_dispatching) {
    Settle();
  }
}

std::size_t SocketNotifier::ReclaimTarget() {
  const std::size_t filled = m_targetFilled;
  m_target = nullptr;
  m_targetLength = 0;
  m_targetFilled = 0;
  m_targetNew = false;
  return filled;
}

// Reads into the target when it has room and nothing read ahead is left to
// come before its bytes; false (nothing done) otherwise.
bool SocketNotifier::FillTarget() {
  if (!TargetOpen() || !m_buffer.Empty() || Terminal()) {
    return false;
  }
  // A plain read takes what the kernel has, up to one piece; the rest keeps
  // the descriptor readable for the next notice. A TLS read gives one
  // record's plaintext at a time: it reads on until the target is full or
  // the session and the kernel have nothing more (what the session read
  // ahead would never make the descriptor readable again).
  for (;;) {
    const std::size_t room = m_targetLength - m_targetFilled;
    const int n = ReadDirect(m_target + m_targetFilled, Tls() == nullptr ? std::min(room, kTargetPiece) : room);
    if (n <= 0) {
      break;
    }
    m_targetFilled += static_cast<std::size_t>(n);
    ++m_fills;
    m_newData = true;
    m_targetNew = true;
    if (Tls() == nullptr || !TargetOpen()) {
      break;
    }
  }
  return true;
}

}  // namespace wirekit::detail
