// One service behind a small common interface, so that one fault suite runs
// over the text node, both roles of the record stream, the event stream and
// the blocking stream.
//
// An adapter starts the service as a server or a client, sends its own
// units (in the background when the service's send blocks), and records
// every delivery, every end-of-connection notice and every send result. It
// also states, as numbers, what its service promises, so that the fault
// procedures can check it without knowing which service they drive.
//
// Distinct objects: safe. Shared objects: the observation calls (Snapshot,
// WaitFor) are safe from any thread; everything else is for the test's
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {

enum class ServiceKind { kTextNode, kRecordSender, kRecordReceiver, kEventStream, kBlockingStream };

// How far the service's connection has come.
enum class Outcome { kPending, kReady, kFailed };

// What a send made on a service with no working connection returns.
enum class SendPromise {
  kDelivers,  // 1 while connected, 0 once the connection is gone
  kQueues,    // always 1: queued for a connection that may never come
  kRefused,   // always 0: this end does not send
};

// Everything the adapter has seen, in order.
struct Observed {
  std::vector<std::string> units;  // deliveries to the application
  int ends = 0;                    // end-of-connection notices
  bool deliveredAfterEnd = false;  // a delivery came after an end notice
  int sendsIssued = 0;
  int sendsDone = 0;  // results came back
  int sendsFailed = 0;
  std::vector<int> sendResults;  // in the order the sends were made
  bool sendBusy = false;         // a send is in progress
  std::chrono::steady_clock::time_point busySince{};

  std::string Bytes() const;  // every delivered byte, in order
};

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  virtual ~Service() = default;

  // --- the wire ---------------------------------------------------------
  // Bytes the peer sends as inbound unit i, and what the service hands its
  // application for it.
  virtual std::string InboundUnit(int i) const = 0;
  virtual std::string InboundDelivery(int i) const { return InboundUnit(i); }
  // The bytes of a unit that the peer starts and never finishes.
  virtual std::string PartialInbound(int i) const;
  // Bytes the service puts on the wire for its outbound unit i, and what a
  // peer of the same service hands its application for them.
  virtual std::string OutboundUnit(int i) const = 0;
  virtual std::string OutboundDelivery(int i) const { return OutboundUnit(i); }

  // --- the promises -----------------------------------------------------
  // Units handed to the application once `wholeInbound` whole inbound units
  // have arrived (the receiving side of the record stream and so on).
  virtual int DeliveredUnitsFor(int wholeInbound) const { return wholeInbound; }
  // Outbound units on the wire after `sent` sends and `wholeInbound` whole
  // inbound units (tokens release records; a receiver answers records).
  virtual int OutboundUnitsFor(int sent, int /*wholeInbound*/) const { return sent; }
  // False when deliveries are whatever one receive returned (no units).
  virtual bool KeepsUnits() const { return true; }
  virtual int UnitSize() const = 0;  // the bound of one delivery when !KeepsUnits()
  virtual SendPromise Sends() const { return SendPromise::kDelivers; }
  // True when the application is told that the connection has ended.
  virtual bool TellsEnd() const { return true; }
  // True when the service's send can block on a peer that does not read.
  virtual bool SendBlocks() const { return true; }
  // True when a server serves every connection that comes (not just one).
  virtual bool AcceptsMany() const { return false; }
  // How long a client start may keep its caller waiting on a connect that
  // never completes before it gives up by itself (0: it does not give up,
  // and only Destroy ends it).
  virtual std::chrono::milliseconds ConnectGivesUpAfter() const { return std::chrono::milliseconds(0); }

  // --- settings, before BeginServe or BeginConnect ----------------------
  // Passed on to the service's own setters.
  virtual void SetLiveness(const LIVENESS& liveness) = 0;
  virtual void SetBindAddress(const std::string& address) = 0;
  virtual void SetConnectTimeout(DWORD milliseconds) = 0;

  // --- life -------------------------------------------------------------
  // Listens; the port goes to *port. Accepts in the background.
  virtual bool BeginServe(int* port) = 0;
  virtual void BeginConnect(const std::string& host, int port) = 0;
  // Waits up to `limit` for the first connection to be made or to fail.
  virtual Outcome Await(std::chrono::milliseconds limit) = 0;
  // Makes outbound unit i; the result shows in Snapshot().sendResults.
  virtual void Send(int i) = 0;
  // Keeps the accepting thread busy (true) or lets it go on (false), where
  // the service lets an application do that.
  virtual void HoldAccepts(bool /*hold*/) {}
  // Extra checks of a client start that failed (last error and the like).
  virtual void CheckFailedConnect(bool /*unresolvable*/) {}
  // The socket error that a failed client start reported (0 before that).
  virtual int StartError() const = 0;
  // Ends the service: Destroy, the destructor, or the end of the thread
  // that owns it, with everything the adapter started for it.
  virtual void Destroy() = 0;

  // --- observation (any thread) -----------------------------------------
  // The application has been told that its peer is gone: an end notice,
  // or, for the record stream, which has none, its state.
  virtual bool PeerGone() const { return Snapshot().ends > 0; }
  Observed Snapshot() const;
  bool WaitFor(const std::function<bool(const Observed&)>& done, std::chrono::milliseconds limit);

 protected:
  // For the adapters, from whichever thread sees the event.
  void Deliver(std::string unit);
  void End();
  // Await for an adapter whose start ends in a Create-style result: -1
  // while pending, then 1 (ready) or 0 (failed).
  static Outcome AwaitResult(const std::atomic<int>& result, std::chrono::milliseconds limit);
  // Returns the index of the send.
  int SendIssued();
  void SendBegan();
  void SendEnded(int index, int result);

 private:
  void Change(const std::function<void(Observed&)>& change);

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  Observed m_observed;
};

std::unique_ptr<Service> MakeService(ServiceKind kind);
const char* NameOf(ServiceKind kind);

// Bytes that differ from one position to the next and from one unit to the
// next, without zero bytes when `noZero` (text).
std::string Pattern(std::size_t size, unsigned seed, bool noZero = false);

}  // namespace wirekit::test
