/*
 * Encodes a message with a text and a numeric property, decodes it, and checks both values.
 */
#include <wirekit/wirekit.h>

#include <cstdio>

using namespace wirekit;

int main() {
  CParse msg;
  msg.SetOperator("login");
  msg.SetProperty("user", CString("kim lee"));
  msg.SetProperty("age", 30L);
  CString line = msg.Encode();          // <login user "kim`slee" age 30>\n

  CParse in;
  in.Decode(line);
  CString user;
  long age = 0;
  in.GetProperty("user", user);         // "kim lee"
  in.GetProperty("age", age);           // 30
  std::printf("%s%s is %ld\n", line.GetString(), user.GetString(), age);
  // Zero only when both values survived the round trip.
  return user == "kim lee" && age == 30 ? 0 : 1;
}
