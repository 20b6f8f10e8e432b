// The one header an application includes: every public class and function
// of wirekit, in namespace wirekit.
#pragma once

#include "wirekit/platform/AsyncSocket.h"
#include "wirekit/platform/CmdTarget.h"
#include "wirekit/platform/Handles.h"
#include "wirekit/platform/PtrList.h"
#include "wirekit/platform/String.h"
#include "wirekit/platform/Sync.h"
#include "wirekit/platform/Thread.h"
#include "wirekit/platform/Types.h"
#include "wirekit/platform/WinSock.h"
#include "wirekit/platform/WinThread.h"
