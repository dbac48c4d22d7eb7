#pragma once
// The PDF reader's headers as this program includes them. The reader's JSON.hh keeps a vector of
// its own still incomplete type, which clang refuses under C++20 while gcc lets it pass; nothing
// here uses that type, so under clang it is only declared.

#if defined(__clang__) && !defined(JSON_HH)
#define JSON_HH
class JSON;
#endif

#include <qpdf/FileInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFStreamFilter.hh>
