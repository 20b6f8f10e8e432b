// Internal: the class of a member function pointer, for the message-map
// entry makers of CmdTarget.h (which the application's message maps
// expand).
//
// Distinct objects: safe. Shared objects: safe (types only).
#pragma once

namespace wirekit::detail {

template <typename M>
struct MethodClass;
template <typename T, typename R, typename... A>
struct MethodClass<R (T::*)(A...)> {
  using type = T;
};

}  // namespace wirekit::detail
