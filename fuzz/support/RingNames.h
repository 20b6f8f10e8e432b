// A CParse of a derived class, which keeps its properties as a ring of
// nodes that the class may read, with the names of that ring in order: what
// the parse harnesses check the getters against.
//
// Distinct objects: safe. Shared objects: unsafe, as CParse.
#pragma once

#include <string>
#include <vector>

#include "wirekit/parse/Parse.h"

namespace fuzz {

class RingParse : public wirekit::CParse {
 public:
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const wirekit::CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
      names.push_back(p->m_strName.Str());
    }
    return names;
  }
};

}  // namespace fuzz
