/*
 * Builds plain captions and joins a Form's parts: the document's callbacks record messages and
 * error texts in the services and pass updates on to the form.
 */
#include "form_fixtures.h"

namespace formtest {

CCaptionText TextCaption(const std::string& text, int begin, int end) {
  CCaptionText c;
  for (unsigned char ch : text) c.Append(new CCaptionElement(ch, 0, 1));
  c.begin = begin;
  c.end = end;
  return c;
}

namespace {
// The callbacks keep this pointer, so the Form must not move.
DocumentHost hostFor(Form* f) {
  DocumentHost h;
  h.message = [f](int id) { f->services.asked.push_back(id); };
  h.error = [f](const std::string& t) { f->services.texts.push_back(t); };
  h.update = [f](int hint, void* record) { f->form.OnUpdate(hint, record); };
  h.ask = [](const std::string&) { return true; };
  return h;
}
}  // namespace

Form::Form() : doc(nullptr, hostFor(this)), form(doc, view, services) {}

}  // namespace formtest
