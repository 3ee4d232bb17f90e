// A Xerces-C SAX parser set up for XML from outside: the IPC library's own
// message parser and any other reader of untrusted XML use the same one.
#pragma once

#include <functional>
#include <memory>

#include <xercesc/parsers/SAXParser.hpp>

namespace ipc {

// A SAX parser that validates nothing, knows no namespaces or schemas, loads
// no external DTD and resolves no entity by default. It refuses any document
// type declaration by calling `refuse_doctype` (which throws): without one no
// entity can be declared, so nothing expands and nothing outside is read.
// `document`, `errors` and `dtd` get the parser's events (the DTD handler is
// what makes the parser report the declaration at all). Call
// initialize_library() first.
std::unique_ptr<xercesc::SAXParser> make_guarded_sax_parser(xercesc::DocumentHandler& document,
                                                            xercesc::ErrorHandler& errors,
                                                            xercesc::DTDHandler& dtd,
                                                            std::function<void()> refuse_doctype);

}  // namespace ipc
