// The one header an application includes: every public class and function
// of wirekit, in namespace wirekit.
#pragma once

// Platform layer: strings, threads, queues, events, windows, sockets.
#include "wirekit/platform/AsyncSocket.h"
#include "wirekit/platform/CmdTarget.h"
#include "wirekit/platform/Gdi.h"
#include "wirekit/platform/Handles.h"
#include "wirekit/platform/PtrList.h"
#include "wirekit/platform/String.h"
#include "wirekit/platform/Sync.h"
#include "wirekit/platform/Thread.h"
#include "wirekit/platform/Types.h"
#include "wirekit/platform/WinSock.h"
#include "wirekit/platform/WinThread.h"
#include "wirekit/platform/Window.h"
#include "wirekit/platform/Wnd.h"

// Services.
#include "wirekit/ksocket/KSocketBase.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/parse/Parse.h"
#include "wirekit/window/Debug.h"
#include "wirekit/window/GenericWnd.h"
