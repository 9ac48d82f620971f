#pragma once
// Start-up and shut-down of the framework of one library copy, and the one
// header that brings in the core.
#include "src/p2framework/Basic_UDP_Connection.h"
#include "src/p2framework/Basic_UDP_Listener_Reactor_Impl.h"
#include "src/p2framework/Connection.h"
#include "src/p2framework/Connection_Maintainer.h"
#include "src/p2framework/Connector_Impl.h"
#include "src/p2framework/Data_Block.h"
#include "src/p2framework/Event.h"
#include "src/p2framework/Event_Engine.h"
#include "src/p2framework/INet_Addr.h"
#include "src/p2framework/Msg_Block_Connection.h"
#include "src/p2framework/Net_Event_Dispatcher.h"
#include "src/p2framework/Net_Factories.h"
#include "src/p2framework/Net_Object.h"
#include "src/p2framework/Object.h"
#include "src/p2framework/Safe_UDP_Listener.h"
#include "src/p2framework/Socket.h"
#include "src/p2framework/Stream_Block_Connection.h"
#include "src/p2framework/Stream_Connection_Ex_Impl.h"
#include "src/p2framework/System_Proxy.h"
#include "src/p2framework/TCP_Acceptor_Reactor_Impl.h"
#include "src/p2framework/TCP_Conn_Creators.h"
#include "src/p2framework/TCP_Connector_Reactor_Impl.h"
#include "src/p2framework/TCP_Stream_Connection_Reactor_Impl.h"
#include "src/p2framework/Time_Value.h"
#include "src/p2framework/Timed_Averager.h"
#include "src/p2framework/Timer.h"
#include "src/p2framework/Token_Bucket.h"
#include "src/p2framework/Token_Bucket_Mgr.h"
#include "src/p2framework/Trace.h"
#include "src/p2framework/Traffic_Monitor.h"
#include "src/p2framework/Traffic_Monitor_Mgr.h"
#include "src/p2framework/UDP_Acceptor.h"
#include "src/p2framework/UDP_Conn_Creators.h"
#include "src/p2framework/UDP_Connector.h"
#include "src/p2framework/UDP_Listener_Impl.h"
#include "src/p2framework/UDP_Reliable_Pack_Connection.h"

// Acquires the process-wide engine and dispatcher.
void framework_startup();
// Releases them, then destroys whatever of them is still present.
void framework_shutdown();
