// CParse: a property message. An operator word plus an ordered list of
// uniquely named properties whose values are held as text; written as one
// line of 8-bit text by Encode and read back by Decode. Values are strings,
// numbers (long) or whole nested messages, set and read with SetProperty and
// GetProperty.
//
// The line: "<" operator, then " name value" per property in list order,
// then ">\n". Names and string values are escaped with a backquote and a
// letter (`t backquote, `n newline, `c carriage return, `s space, `q double
// quote, `r ">", `l "<"); string values stand in double quotes, numbers bare
// ("%ld": every long round-trips), nested messages in double quotes with
// their own quotes written as "~q".
//
// Ownership: the object owns its ring of CPropertyNode (through the sentinel
// m_pHead, which lives inside the object), every node of it, the arena that
// holds the nodes it makes and the name index beside it; it is not copyable.
// A class derived from CParse may change its ring itself: delete a node
// (which unlinks and frees it), link in nodes made with new (the node
// constructor that links at the end of a ring; nodes of a class derived from
// CPropertyNode too), rename nodes. Since no index sees such changes, the
// lookups of an object of a derived class walk its ring (time linear in its
// size; decoding stays linear in the text). An object of CParse itself,
// whose ring nothing else can reach, answers through its index; and while
// it holds at most 16 properties in at most 1 KiB, it keeps them as the
// text of its line instead of as nodes (a decoded line is one copy, a set
// property its name copied and its value written in place, the line
// encoded one copy), making the nodes once it outgrows that.
// Emptying a message (DeleteAllProperties, Initialize, Decode) keeps the
// room its nodes and index took, for the next filling: a message decoded
// line after line allocates nothing once it has held its largest line. The
// room goes when the object does; the large blocks of a long message's
// nodes and index are then kept for the next long message: up to 32 MiB of
// them in the whole process as they are, and up to 1 GiB more lazily freed:
// the system takes those pages whenever it needs memory, and what lay
// unused for a minute is unmapped when the next long message comes.
//
// Texts: a CString tells its length as an int, so no name, value, operator
// or line CParse stores or makes is longer than INT_MAX bytes. What would
// have to be longer is refused: setters and getters return 0, Encode and
// ConvertString give an empty text (which is no line and no escape of a
// text that needs one), Decode stops before such a piece.
//
// Distinct objects: safe. Shared objects: unsafe (no locks; const members
// may run concurrently with each other).
#pragma once

#include <cstddef>
#include <string_view>

#include "wirekit/Export.h"
#include "wirekit/parse/PropertyNode.h"
#include "wirekit/parse/detail/NodeArena.h"
#include "wirekit/parse/detail/PropertyIndex.h"
#include "wirekit/parse/detail/PropertyText.h"
#include "wirekit/parse/detail/ScratchText.h"
#include "wirekit/platform/kernel/String.h"

namespace wirekit {

class WIREKIT_API CParse {
 public:
  // Operator "not_yet", no properties.
  CParse();
  virtual ~CParse();

  CParse(const CParse&) = delete;
  CParse& operator=(const CParse&) = delete;

  // Discards every property; the operator becomes "not_yet".
  void Initialize();

  CString GetOperator() const;
  // Stored unchanged (no escaping).
  void SetOperator(CString strOperator);

  // The message line, ending in a newline; empty when the line would pass
  // INT_MAX bytes.
  CString Encode() const;
  // Rebuilds the object from the first message of pszText (null reads as
  // empty text). Always 1. Text before the first "<" is ignored; a text with
  // no "<" leaves the object initialised. On malformed text it keeps the
  // properties read before the fault and drops the broken one; so it does
  // with a name or value past INT_MAX bytes (an operator that long leaves
  // the object initialised).
  int Decode(const char* pszText);

  // 1 added, 0 refused (the escaped name is present already, or empty, or
  // the escaped name or stored value would pass INT_MAX bytes).
  int SetProperty(CString strName, CString strValue) { return SetString(strName.View(), strValue.View()); }
  int SetProperty(CString strName, long nValue) { return SetNumber(strName.View(), nValue); }
  // pParse is read, not changed; a null pParse is refused with 0.
  int SetProperty(CString strName, const CParse* pParse) { return SetNested(strName.View(), pParse); }

  // Names are looked up unchanged (pass the escaped form of a name that
  // needs escaping). 1 found, 0 absent (the out-argument is left untouched).
  // A stored value past INT_MAX bytes (only a derived class can store one)
  // reads as absent.
  int GetProperty(CString strName, CString& strValue) const { return GetString(strName.View(), strValue); }
  // The stored text read as a decimal number (0 when it is not one; values
  // beyond the range of long read as LONG_MIN or LONG_MAX).
  int GetProperty(CString strName, long& nValue) const { return GetNumber(strName.View(), nValue); }
  // Discards what rParse held, then decodes the nested message into it.
  int GetProperty(CString strName, CParse& rParse) const { return GetNested(strName.View(), rParse); }

  // The same with names (and string values) given as C strings, read as a
  // CString made of them would read them (null as empty text), without
  // making one: names are mostly literals, and a message of ten properties
  // would make dozens of strings for them. Every mix of the two kinds of
  // text has its own form, so that none is ambiguous.
  int SetProperty(const char* pszName, const char* pszValue) { return SetString(TextOf(pszName), TextOf(pszValue)); }
  int SetProperty(const char* pszName, CString strValue) { return SetString(TextOf(pszName), strValue.View()); }
  int SetProperty(CString strName, const char* pszValue) { return SetString(strName.View(), TextOf(pszValue)); }
  int SetProperty(const char* pszName, long nValue) { return SetNumber(TextOf(pszName), nValue); }
  int SetProperty(const char* pszName, const CParse* pParse) { return SetNested(TextOf(pszName), pParse); }
  int GetProperty(const char* pszName, CString& strValue) const { return GetString(TextOf(pszName), strValue); }
  int GetProperty(const char* pszName, long& nValue) const { return GetNumber(TextOf(pszName), nValue); }
  int GetProperty(const char* pszName, CParse& rParse) const { return GetNested(TextOf(pszName), rParse); }

 protected:
  // 1 added at the end of the list, 0 refused (duplicate or empty name, or
  // a name or value past INT_MAX bytes).
  int AddProperty(CString strName, CString strValue);
  int IsExist(CString strName) const;
  int GetValue(CString strName, CString& strValue) const;
  // Empties the list; the operator stays. Requires the sentinel.
  void DeleteAllProperties();
  // Frees every property and lets go of the sentinel (m_pHead becomes
  // null); only Initialize or the destructor may follow.
  void ReleaseAll();

  // strSource escaped (bDecode 0) or unescaped (bDecode nonzero); empty when
  // strSource or its escape passes INT_MAX bytes.
  CString ConvertString(CString strSource, int bDecode) const;
  // Turns the "~q" markers of the first nesting level of strText back into
  // double quotes, leaving deeper levels alone. Ends on every text and reads
  // nothing outside it; when a deeper message's closing marker never comes,
  // the markers after its opening one stay as they are. A text past INT_MAX
  // bytes is left unchanged.
  void TranslateParse(CString& strText) const;

  CPropertyNode* m_pHead;
  CString m_strOperator;

 private:
  static std::string_view TextOf(const char* psz) { return psz != nullptr ? std::string_view(psz) : std::string_view(); }
  // The setters and getters, for a name (and value) of any kind of text.
  int SetString(std::string_view name, std::string_view value);
  int SetNumber(std::string_view name, long nValue);
  int SetNested(std::string_view name, const CParse* pParse);
  int GetString(std::string_view name, CString& strValue) const;
  int GetNumber(std::string_view name, long& nValue) const;
  int GetNested(std::string_view name, CParse& rParse) const;

  // What NewTag gives for a name that is refused, and for one that may be
  // added to a ring the index does not answer for.
  static constexpr int kRefused = -1;
  static constexpr int kUnindexed = 256;

  // Empties the list and makes it the sentinel alone again; the operator
  // stays.
  void Clear();
  // Whether the index answers for the ring: not when a derived class may
  // have changed it unseen.
  bool IndexAnswers() const;
  // The first node of the ring whose name is name, or null.
  const CPropertyNode* FindNode(std::string_view name) const;
  // The stored value of the property named name, wherever it is held;
  // false when there is none.
  bool FindValue(std::string_view name, std::string_view& value) const;
  bool FindNodeValue(std::string_view name, std::string_view& value) const;
  const CPropertyNode* WalkFind(std::string_view name) const;
  // When name may be added (not empty, not there yet): its index tag, or
  // kUnindexed; else kRefused.
  // nHash gets the name's hash when the index needs it.
  int NewTag(std::string_view name, std::size_t& nHash) const;
  // The same, through the index whatever the object.
  int IndexedTag(std::string_view name, std::size_t& nHash) const;
  // AddProperty for a name that is no CString of its own (empty or present
  // already: refused with 0).
  int AddNamed(std::string_view name, std::string_view value);
  int AddNamed(std::string_view name, CString&& strValue);
  // The same for a message held as text, or empty and of CParse itself;
  // kToNodes (its properties made nodes, if it had any) when the property
  // does not fit the text, or the message has nodes.
  static constexpr int kToNodes = -1;
  int AddToText(std::string_view name, std::string_view value);
  // The same for a value that write(char*) writes in place (at most
  // nMaxValue bytes); kNotWritten, with nothing changed, when the message
  // has nodes or that many bytes would not fit its text: the caller then
  // adds the value it measures.
  static constexpr int kNotWritten = -2;
  template <typename Write>
  int WriteToText(std::string_view name, std::size_t nMaxValue, Write write);
  // A property read by Decode: its name (not empty) and value text, and the
  // name's hash when bHashed.
  struct Piece {
    std::string_view name;
    std::string_view value;
    std::size_t nHash = 0;
    bool bHashed = false;
  };
  enum class Step { kMore, kLast, kFault };
  static constexpr std::size_t kReadAhead = 16;
  // Reads the property after the byte p into piece and moves p past it;
  // kFault (piece unchanged) when the text holds no whole property there.
  static Step ReadPiece(std::string_view t, std::size_t& p, Piece& piece);
  // Adds a property read by Decode unless its name is there already,
  // asking the index alone.
  void AddDecoded(const Piece& piece);
  // Links a new node with this name and value in at the end of the ring; the
  // node's strings are made from these once. The index learns of it unless
  // tag is kUnindexed. Returns the node.
  template <typename Name, typename Value>
  CPropertyNode* Link(Name&& name, Value&& value, int tag, std::size_t nHash);
  // Destroys and frees every node of the ring (the sentinel stays).
  void DestroyNodes();

  // The size of the line; the line itself written at out when it fits in
  // nRoom bytes (LineSize() bytes always do), returning its size, else 0; the
  // line in text, made as large as it needs.
  std::size_t LineSize() const;
  std::size_t WriteLine(char* out, std::size_t nRoom) const;
  std::size_t WriteLine(detail::CScratchText& text) const;
  // Whether psz points into a string of this object.
  bool Holds(const char* psz) const;
  // The walk of Decode over t, into the cleared object; its duplicate checks
  // go through the index, which sees every node while it runs.
  void DecodeText(std::string_view t);
  void DecodeWalk(std::string_view t);
  // The first properties of t after the byte p, kept as text while they
  // are few and short; p moves past what was read. True when the walk is
  // over; false when it goes on from p, the properties read so far made
  // nodes.
  bool DecodeShort(std::string_view t, std::size_t& p);
  // Makes nodes of the properties held as text, which from then on are the
  // properties of the message.
  void MakeNodes();

  // The sentinel lives in the object (m_pHead points to it, or is null
  // after ReleaseAll), so that an empty message costs no allocation.
  CPropertyNode m_sentinel;
  detail::CNodeArena m_arena;
  detail::CPropertyIndex m_index;
  // While it holds properties, the ring and the index hold none.
  detail::CPropertyText m_propertyText;
};

}  // namespace wirekit
