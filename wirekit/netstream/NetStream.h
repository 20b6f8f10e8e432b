// CNetStream: the handle of a record stream. One TCP connection moves
// records of one fixed size in one direction, from the end made with
// bSender nonzero to the end made with bSender zero; every record is
// answered by a 4-byte zero token before the next one leaves. Which end
// listens (CreateServer) and which end sends are separate choices.
//
// Ownership: a handle holds at most one worker (CNetStreamThread), which
// owns the connection and both record queues and deletes itself on its own
// thread when it is stopped; the handle only forgets its pointer. Every
// Create... stops the worker the handle holds first. Handles are not
// copyable.
//
// Distinct objects: safe. Shared objects: Send, Receive, GetState and
// GetUnansweredCount are safe from any number of threads at once;
// CreateClient, CreateServer, Destroy and the destructor must not run at
// the same time as any other call on the same handle.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/String.h"

namespace wirekit {

class CNetStreamThread;

// What the worker of a handle is doing. The stream reports neither a
// peer's close nor the end of a transfer, so Connected stays Connected
// after the peer has gone.
enum class NetStreamState {
  kEmpty,       // the handle has no worker
  kStarting,    // the worker has its settings and has not acted on them yet
  kListening,   // a server waits for its one peer
  kConnecting,  // a client is inside its connect
  kConnected,   // the connection exists; records move as the roles say
  kIdle,        // nothing was opened, or opening failed; nothing more happens
};

class WIREKIT_API CNetStream {
 public:
  CNetStream();
  CNetStream(const CNetStream&) = delete;
  CNetStream& operator=(const CNetStream&) = delete;
  virtual ~CNetStream();

  // Starts a worker that connects to strHost:nPort (a negative port opens
  // nothing). 1 once the worker is told to connect; the connection's
  // outcome is not reported here. 0 when no worker could be started or for
  // nRecordSize below 1 or nPort above 65535 (the handle is then empty).
  int CreateClient(CString strHost, int nPort, int nRecordSize, int bSender);
  // Starts a worker that listens on nPort and accepts one peer. Waits up to
  // nTimeout milliseconds (unsigned: -1 no limit, 0 no wait) for that peer:
  // 1 when it was accepted in time. On 0 the worker goes on listening and a
  // late peer is still served, except when the listening socket could not
  // be opened (negative port, port in use), which ends the wait at once.
  // Also 0, with no worker, for nRecordSize below 1 or nPort above 65535.
  int CreateServer(int nPort, int nRecordSize, int nTimeout, int bSender);
  // Queues one record: the first nLength bytes of pData, zero-padded to the
  // record size. Never waits for the network. 0 on the receiving end, with
  // no worker, or for nLength negative or above the record size.
  int Send(const void* pData, int nLength);
  // Copies the oldest received record whole into pBuffer and returns the
  // record size; 0 when none is waiting, with no worker, or when nSize is
  // below the record size (the record stays queued). Never blocks.
  int Receive(void* pBuffer, int nSize);
  // Stops the worker, which closes its sockets and discards every queued
  // record. Returns promptly whatever the worker was doing.
  void Destroy();

  // Records accepted by Send that no token has answered yet: those queued
  // and the one on its way. 0 for a handle with no worker. A record whose
  // send failed stays counted, as it is never answered.
  int GetUnansweredCount() const;
  NetStreamState GetState() const;

 private:
  // Stops the worker held; starts a new one when the settings are in range.
  bool Restart(int nPort, int nRecordSize);
  CNetStreamThread* m_pThread = nullptr;  // not owned: the worker deletes itself
};

}  // namespace wirekit
