// A CParse seen from a derived class: the protected operations made
// callable by tests, and the ring read back as plain pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wirekit/parse/Parse.h"

namespace wirekit::test {

using Properties = std::vector<std::pair<std::string, std::string>>;

class ParseProbe : public CParse {
 public:
  using CParse::AddProperty;
  using CParse::ConvertString;
  using CParse::DeleteAllProperties;
  using CParse::GetValue;
  using CParse::IsExist;
  using CParse::TranslateParse;

  // Names and value texts in ring order, checking the links both ways.
  Properties List() const {
    Properties list;
    for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
      list.emplace_back(p->m_strName.Str(), p->m_strValue.Str());
    }
    return list;
  }
  bool RingIsConsistent() const {
    const CPropertyNode* p = m_pHead;
    do {
      if (p->m_pNext->m_pPrev != p || p->m_pPrev->m_pNext != p) {
        return false;
      }
      p = p->m_pNext;
    } while (p != m_pHead);
    return m_pHead->m_strName.IsEmpty() && m_pHead->m_strValue.IsEmpty();
  }
  const CPropertyNode* Head() const { return m_pHead; }
};

inline std::string Op(const CParse& parse) { return parse.GetOperator().Str(); }

}  // namespace wirekit::test
