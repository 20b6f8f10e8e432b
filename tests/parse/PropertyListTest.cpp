// The property list: ring links, order, refusals and the life cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

// A node built with a head pointer links itself in just before that head, so the head works as a
// sentinel whose m_pPrev is the newest node. A node built without one is a ring of one, pointing
// at itself both ways, which is why neither linking nor unlinking needs a null check here.
TEST(PropertyNode, LinksBeforeSentinelAndUnlinksOnDestruction) {
  CPropertyNode head;
  EXPECT_EQ(head.m_pNext, &head);
  EXPECT_EQ(head.m_pPrev, &head);
  auto* first = new CPropertyNode(&head);
  auto* second = new CPropertyNode(&head);
  EXPECT_EQ(head.m_pNext, first);
  EXPECT_EQ(first->m_pNext, second);
  EXPECT_EQ(second->m_pNext, &head);
  EXPECT_EQ(head.m_pPrev, second);
  EXPECT_EQ(second->m_pPrev, first);
  // The older node goes first while another still follows it, so its destructor has to join two
  // different neighbours, the head and second. Deleting the last one then brings the head back to
  // pointing at itself.
  delete first;
  EXPECT_EQ(head.m_pNext, second);
  EXPECT_EQ(second->m_pPrev, &head);
  delete second;
  EXPECT_EQ(head.m_pNext, &head);
  EXPECT_EQ(head.m_pPrev, &head);
}

// The adds go in order to one fresh message; results[i] is the answer to adds[i], and expected is
// the ring left afterwards.
struct AddCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> adds;
  std::vector<int> results;
  Properties expected;
};

TEST(PropertyList, AddKeepsOrderAndRefusesDuplicatesAndEmptyNames) {
  // A refused add must leave the ring as it was. The names "a b" and "a`sb" would collide if
  // either were escaped or unescaped before the comparison, so both being accepted shows that the
  // stored bytes are compared.
  const AddCase cases[] = {
      {"order of adding is kept", {{"c", "1"}, {"a", "2"}, {"b", "3"}}, {1, 1, 1}, {{"c", "1"}, {"a", "2"}, {"b", "3"}}},
      {"duplicate keeps first value", {{"a", "first"}, {"a", "second"}}, {1, 0}, {{"a", "first"}}},
      {"empty name refused", {{"", "x"}, {"a", "1"}, {"", "y"}}, {0, 1, 0}, {{"a", "1"}}},
      {"names are case-sensitive", {{"Id", "1"}, {"id", "2"}, {"ID", "3"}, {"id", "4"}}, {1, 1, 1, 0},
       {{"Id", "1"}, {"id", "2"}, {"ID", "3"}}},
      {"names are compared unescaped", {{"a b", "1"}, {"a`sb", "2"}}, {1, 1}, {{"a b", "1"}, {"a`sb", "2"}}},
      {"empty value accepted", {{"a", ""}}, {1}, {{"a", ""}}},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.what);
    ParseProbe parse;
    std::vector<int> results;
    for (const auto& [name, value] : c.adds) {
      results.push_back(parse.AddProperty(name, value));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(parse.List(), c.expected);
    EXPECT_TRUE(parse.RingIsConsistent());
  }
}

TEST(PropertyList, LookupsFindOnlyExactNames) {
  ParseProbe parse;
  EXPECT_EQ(Op(parse), "not_yet");
  EXPECT_EQ(parse.IsExist("a"), 0);
  EXPECT_EQ(parse.IsExist(""), 0);
  ASSERT_EQ(parse.AddProperty("Name", "v"), 1);
  EXPECT_EQ(parse.IsExist("Name"), 1);
  EXPECT_EQ(parse.IsExist("name"), 0);
  EXPECT_EQ(parse.IsExist("Nam"), 0);
  EXPECT_EQ(parse.IsExist("Name "), 0);
  // Seeded so that a failed lookup which wrote to its output would show.
  CString value("untouched");
  EXPECT_EQ(parse.GetValue("name", value), 0);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(parse.GetValue("Name", value), 1);
  EXPECT_EQ(value, "v");
}

// Past a few properties the lookups go through the index; every answer must
// stay what a walk of the ring gives.
TEST(PropertyList, ManyPropertiesKeepEveryRefusalAndTheOrder) {
  ParseProbe parse;
  Properties expected;
  for (int round = 0; round < 3; ++round) {
    // 97 is odd, so i and i + 97 differ in parity and get different names: 0 gives "n0", 97 gives
    // "n0x", and 194 gives "n0" again. The first round therefore adds 194 names and refuses the
    // last six; the later rounds are refused throughout.
    for (int i = 0; i < 200; ++i) {
      const std::string name = "n" + std::to_string(i % 97) + (i % 2 == 0 ? "" : "x");
      const std::string value = std::to_string(round) + ":" + std::to_string(i);
      // The expected answer comes from a plain scan of the reference list, independent of the
      // lookup under test.
      bool fresh = true;
      for (const auto& kv : expected) {
        fresh = fresh && kv.first != name;
      }
      if (fresh) {
        expected.emplace_back(name, value);
      }
      ASSERT_EQ(parse.AddProperty(name.c_str(), value.c_str()), fresh ? 1 : 0) << name;
    }
  }
  // Values carry their round and i, so a refused add that replaced a stored value would show here.
  EXPECT_EQ(parse.List(), expected);
  for (const auto& [name, value] : expected) {
    CString got;
    ASSERT_EQ(parse.GetValue(name.c_str(), got), 1);
    EXPECT_EQ(got.Str(), value);
  }
  EXPECT_EQ(parse.IsExist("n97"), 0);
  EXPECT_EQ(parse.AddProperty("", "x"), 0);

  // After emptying, former names are new again, below and above the size
  // where the index takes over.
  parse.DeleteAllProperties();
  EXPECT_EQ(parse.IsExist("n1x"), 0);
  // All forty of these names were held before the emptying ("n39" came from i = 136), so a
  // leftover index entry would make an add return 0.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(parse.AddProperty(("n" + std::to_string(i)).c_str(), "v"), 1);
  }
  EXPECT_EQ(parse.AddProperty("n39", "again"), 0);
  EXPECT_EQ(parse.List().size(), 40u);
  EXPECT_TRUE(parse.RingIsConsistent());
}

// Adding "a" again after each way of emptying returns 1 only if the old name is really forgotten.
TEST(PropertyList, InitializeResetsEverythingDeleteAllKeepsOperator) {
  ParseProbe parse;
  parse.SetOperator("keep me");
  ASSERT_EQ(parse.AddProperty("a", "1"), 1);
  parse.DeleteAllProperties();
  EXPECT_EQ(Op(parse), "keep me");
  EXPECT_TRUE(parse.List().empty());
  EXPECT_EQ(parse.AddProperty("a", "2"), 1);

  parse.Initialize();
  EXPECT_EQ(Op(parse), "not_yet");
  EXPECT_TRUE(parse.List().empty());
  EXPECT_TRUE(parse.RingIsConsistent());
  EXPECT_EQ(parse.AddProperty("a", "3"), 1);
  EXPECT_EQ(parse.List(), (Properties{{"a", "3"}}));
}

// Brackets, quotes, backticks and line breaks are neither parsed nor escaped by the setter.
TEST(PropertyList, SetOperatorStoresAnyTextUnchanged) {
  const char* operators[] = {"", "login", "with space", "<>\"`\n", "not_yet"};
  for (const char* op : operators) {
    SCOPED_TRACE(op);
    CParse parse;
    parse.SetOperator(op);
    EXPECT_EQ(Op(parse), op);
  }
}

// Names and string values may be given as CString or as C strings, in any
// mix; a C string reads as the CString made of it would (up to its first
// zero byte, null as empty text).
TEST(PropertyList, TextArgumentsOfEitherKindAreTheSame) {
  // Typed as const char* so that the null counts as text; SetProperty also takes a message pointer
  // in the value's place.
  const char* const kNull = nullptr;
  const CString strName("n");
  const CString strValue("v w");
  CParse byStrings;
  CParse byMixes;
  ASSERT_EQ(byStrings.SetProperty(CString("a"), CString("v w")), 1);
  ASSERT_EQ(byStrings.SetProperty(CString("b"), CString("v w")), 1);
  ASSERT_EQ(byStrings.SetProperty(CString("c"), CString("v w")), 1);
  ASSERT_EQ(byStrings.SetProperty(CString("d"), CString()), 1);
  ASSERT_EQ(byStrings.SetProperty(CString("e"), 5L), 1);
  ASSERT_EQ(byMixes.SetProperty("a", "v w"), 1);
  ASSERT_EQ(byMixes.SetProperty("b", strValue), 1);
  ASSERT_EQ(byMixes.SetProperty(CString("c"), "v w"), 1);
  ASSERT_EQ(byMixes.SetProperty("d", kNull), 1);
  ASSERT_EQ(byMixes.SetProperty("e", 5L), 1);
  // One comparison covers all five properties, including "d", set from a null pointer here and
  // from an empty CString there.
  EXPECT_EQ(byMixes.Encode(), byStrings.Encode());
  // An empty name is refused whatever its kind; so is a duplicate.
  EXPECT_EQ(byMixes.SetProperty(kNull, 1L), 0);
  EXPECT_EQ(byMixes.SetProperty("", "x"), 0);
  EXPECT_EQ(byMixes.SetProperty("a", strValue), 0);
  // A C string ends at its first zero byte; a CString may hold one.
  CParse cut;
  ASSERT_EQ(cut.SetProperty("z", std::string("p\0q", 3).c_str()), 1);
  CString text;
  ASSERT_EQ(cut.GetProperty("z", text), 1);
  EXPECT_EQ(text, CString("p"));
  long n = 0;
  // "n" was never set, and a null name reads as the empty name, which is never stored, so both
  // lookups miss.
  EXPECT_EQ(byMixes.GetProperty(strName, n), 0);
  EXPECT_EQ(byMixes.GetProperty(kNull, n), 0);
  ASSERT_EQ(byMixes.GetProperty("e", n), 1);
  EXPECT_EQ(n, 5);
  CParse nested;
  ASSERT_EQ(byMixes.SetProperty("m", &cut), 1);
  ASSERT_EQ(byMixes.GetProperty("m", nested), 1);
  EXPECT_EQ(nested.Encode(), cut.Encode());
}

}  // namespace
}  // namespace wirekit::test
