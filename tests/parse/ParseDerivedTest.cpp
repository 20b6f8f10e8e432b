// A class derived from CParse that changes its ring itself, as the protected
// members let it: it removes a property by deleting its node, links nodes of
// its own (made with the node constructor that links at the end of a ring,
// plain or of a node class of its own) and renames nodes. Every lookup,
// refusal and line afterwards must be what a walk of the ring gives, in
// short messages and in long ones, filled by adding or by decoding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

class RingEditor : public ParseProbe {
 public:
  CPropertyNode* Node(const std::string& name) const {
    for (CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
      if (p->m_strName.Str() == name) {
        return p;
      }
    }
    return nullptr;
  }
  void Remove(const std::string& name) { delete Node(name); }
  void Rename(const std::string& from, const std::string& to) { Node(from)->m_strName = to.c_str(); }
  void Link(const std::string& name, const std::string& value) {
    auto* node = new CPropertyNode(m_pHead);
    node->m_strName = name.c_str();
    node->m_strValue = value.c_str();
  }
  template <typename NodeClass, typename... Args>
  void LinkOwn(const std::string& name, Args&&... args) {
    auto* node = new NodeClass(m_pHead, std::forward<Args>(args)...);
    node->m_strName = name.c_str();
    node->m_strValue = "1";
  }
};

// A node class of an application's own, counting its live nodes.
struct CountedNode : CPropertyNode {
  CountedNode(CPropertyNode* pHead, int* pLive) : CPropertyNode(pHead), m_pLive(pLive) { ++*m_pLive; }
  ~CountedNode() override { --*m_pLive; }
  CountedNode(const CountedNode&) = delete;
  CountedNode& operator=(const CountedNode&) = delete;
  int* m_pLive;
};

std::string Name(int i) { return "p" + std::to_string(i); }

// A message of n properties p0.. with values v0.., by adding or by decoding.
void Fill(RingEditor& parse, int n, bool bDecode) {
  if (bDecode) {
    std::string line = "<op";
    for (int i = 0; i < n; ++i) {
      line += " " + Name(i) + " v" + std::to_string(i);
    }
    parse.Decode((line + ">\n").c_str());
    return;
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(parse.AddProperty(Name(i).c_str(), ("v" + std::to_string(i)).c_str()), 1);
  }
}

Properties Numbered(int n) {
  Properties list;
  for (int i = 0; i < n; ++i) {
    list.emplace_back(Name(i), "v" + std::to_string(i));
  }
  return list;
}

// The lookups a walk of expected gives, for every name in it and a few
// that are not, and the line.
void ExpectAnswersOf(const RingEditor& parse, const Properties& expected, const std::vector<std::string>& absent) {
  EXPECT_TRUE(parse.RingIsConsistent());
  EXPECT_EQ(parse.List(), expected);
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse.IsExist(name.c_str()), 1);
    CString got;
    EXPECT_EQ(parse.GetValue(name.c_str(), got), 1);
    // The first node of that name, as the walk finds it.
    for (const auto& kv : expected) {
      if (kv.first == name) {
        EXPECT_EQ(got.Str(), kv.second);
        break;
      }
    }
  }
  for (const std::string& name : absent) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse.IsExist(name.c_str()), 0);
    CString got("untouched");
    EXPECT_EQ(parse.GetValue(name.c_str(), got), 0);
    EXPECT_EQ(got, "untouched");
  }
  std::string line = "<" + parse.GetOperator().Str();
  for (const auto& [name, value] : expected) {
    line += " " + name + " " + value;
  }
  EXPECT_EQ(parse.Encode().Str(), line + ">\n");
}

struct EditCase {
  const char* what;
  // Changes the ring and the expected list alike; returns the names that
  // must be absent afterwards.
  std::function<std::vector<std::string>(RingEditor&, Properties&, int n)> edit;
};

const EditCase kEdits[] = {
    {"deleting the first node removes its property",
     [](RingEditor& parse, Properties& expected, int) {
       parse.Remove(Name(0));
       expected.erase(expected.begin());
       return std::vector<std::string>{Name(0)};
     }},
    {"deleting the last node removes its property",
     [](RingEditor& parse, Properties& expected, int n) {
       parse.Remove(Name(n - 1));
       expected.pop_back();
       return std::vector<std::string>{Name(n - 1)};
     }},
    {"a deleted property's name can be added again, at the end",
     [](RingEditor& parse, Properties& expected, int) {
       parse.Remove(Name(1));
       expected.erase(expected.begin() + 1);
       EXPECT_EQ(parse.AddProperty(Name(1).c_str(), "again"), 1);
       expected.emplace_back(Name(1), "again");
       return std::vector<std::string>{};
     }},
    {"a node linked in by the class is found and its name refused",
     [](RingEditor& parse, Properties& expected, int) {
       parse.Link("own", "mine");
       expected.emplace_back("own", "mine");
       EXPECT_EQ(parse.AddProperty("own", "other"), 0);
       EXPECT_EQ(parse.AddProperty("after", "1"), 1);
       expected.emplace_back("after", "1");
       return std::vector<std::string>{"Own"};
     }},
    {"a renamed node is found under its new name only",
     [](RingEditor& parse, Properties& expected, int) {
       parse.Rename(Name(1), "renamed");
       expected[1].first = "renamed";
       EXPECT_EQ(parse.AddProperty("renamed", "other"), 0);
       EXPECT_EQ(parse.AddProperty(Name(1).c_str(), "new"), 1);
       expected.emplace_back(Name(1), "new");
       return std::vector<std::string>{};
     }},
    {"a node renamed to a present name: the first in ring order answers",
     [](RingEditor& parse, Properties& expected, int n) {
       parse.Rename(Name(n - 1), Name(0));
       expected.back().first = Name(0);
       EXPECT_EQ(parse.AddProperty(Name(0).c_str(), "x"), 0);
       return std::vector<std::string>{Name(n - 1)};
     }},
    {"deleting, linking and renaming many times over",
     [](RingEditor& parse, Properties& expected, int n) {
       for (int round = 0; round < 50; ++round) {
         for (int i = 0; i < n; ++i) {
           parse.Remove(Name(i));
           parse.Link(Name(i), "r" + std::to_string(round));
         }
       }
       parse.Rename(Name(0), "first");
       expected = {{"first", "r49"}};
       for (int i = 1; i < n; ++i) {
         expected.emplace_back(Name(i), "r49");
       }
       return std::vector<std::string>{Name(0)};
     }},
};

TEST(ParseDerived, RingChangedByTheClassAnswersAsItsWalk) {
  for (const int n : {3, 40, 2000}) {
    for (const bool bDecode : {false, true}) {
      for (const EditCase& c : kEdits) {
        SCOPED_TRACE(testing::Message() << c.what << ", " << n << " properties, "
                                        << (bDecode ? "decoded" : "added"));
        RingEditor parse;
        Fill(parse, n, bDecode);
        Properties expected = Numbered(n);
        const std::vector<std::string> absent = c.edit(parse, expected, n);
        ExpectAnswersOf(parse, expected, absent);
        EXPECT_EQ(parse.IsExist(Name(n).c_str()), 0);
      }
    }
  }
}

// The typed getters read nodes that the class linked in or renamed.
TEST(ParseDerived, TypedGettersReadLinkedAndRenamedNodes) {
  RingEditor parse;
  Fill(parse, 20, false);
  parse.Link("n", "-15");
  parse.Link("s", "\"a`sb\"");
  parse.Rename(Name(3), "m");
  parse.Node("m")->m_strValue = "\"<in k 7>\"";
  long number = 0;
  EXPECT_EQ(parse.GetProperty("n", number), 1);
  EXPECT_EQ(number, -15);
  CString text;
  EXPECT_EQ(parse.GetProperty("s", text), 1);
  EXPECT_EQ(text, "a b");
  CParse nested;
  EXPECT_EQ(parse.GetProperty("m", nested), 1);
  EXPECT_EQ(nested.GetProperty("k", number), 1);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(parse.GetProperty(Name(3).c_str(), number), 0);
  EXPECT_EQ(parse.SetProperty("s", "other"), 0);
}

// Nodes of the class's own node class are destroyed through their own
// destructor by every way of emptying the message, and by its end.
TEST(ParseDerived, OwnNodeClassesAreDestroyedByEveryWayOfEmptying) {
  enum class Empty { kDeleteAll, kInitialize, kDecode, kDestroy, kDelete };
  for (const Empty how : {Empty::kDeleteAll, Empty::kInitialize, Empty::kDecode, Empty::kDestroy, Empty::kDelete}) {
    SCOPED_TRACE(static_cast<int>(how));
    int live = 0;
    {
      RingEditor parse;
      Fill(parse, 20, how == Empty::kDecode);
      parse.LinkOwn<CountedNode>("c1", &live);
      parse.LinkOwn<CountedNode>("c2", &live);
      ASSERT_EQ(live, 2);
      EXPECT_EQ(parse.IsExist("c2"), 1);
      switch (how) {
        case Empty::kDeleteAll: parse.DeleteAllProperties(); break;
        case Empty::kInitialize: parse.Initialize(); break;
        case Empty::kDecode: parse.Decode("<op c1 1>"); break;
        case Empty::kDestroy: break;
        case Empty::kDelete:
          parse.Remove("c1");
          EXPECT_EQ(live, 1);
          EXPECT_EQ(parse.IsExist("c1"), 0);
          EXPECT_EQ(parse.IsExist("c2"), 1);
          break;
      }
      if (how != Empty::kDestroy && how != Empty::kDelete) {
        EXPECT_EQ(live, 0);
        EXPECT_EQ(parse.IsExist("c2"), 0);
        EXPECT_TRUE(parse.RingIsConsistent());
      }
    }
    EXPECT_EQ(live, 0);
  }
}

}  // namespace
}  // namespace wirekit::test
