// kobalt: turns an ordinary video or audio file into a phone movie.
#include <QApplication>

#include "kobalt/movie_import.h"
#include "main_dialog.h"
#include "platform_qt/qt_platform.h"
#include "platform/registry.h"
#include "platform/tempfile.h"

#ifdef KOBALT_HAVE_JOB
#include "kobalt/convert_job.h"
#endif

namespace {

#ifndef KOBALT_HAVE_JOB
// Without the coding libraries in the build no job can be made.
class NoJobs : public kobalt::JobFactory {
public:
  std::unique_ptr<kobalt::ConversionJob> create(HWND, const kobalt::JobParams&, HRESULT* r, int* v,
                                                int* a) override {
    *r = -1;
    *v = *a = 0;
    return nullptr;
  }
};
#endif

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  vy::installQtMessageBoxPresenter();
  kobalt::ensureGstInit();
  // The private folder for the temporary files of this run (mode 0700).
  const std::string tmp = vy::privateTempFolder();
#ifdef KOBALT_HAVE_JOB
  auto jobs = kobalt::makeConversionJobFactory();
#else
  auto jobs = std::make_unique<NoJobs>();
#endif
  vy::Registry reg;
  int rc = 0;
  {
    kobalt::MainDialog dlg(reg, *jobs);
    dlg.show();
    rc = dlg.exec();
  }
  if (!tmp.empty()) vy::removeTree(tmp);
  (void)rc;
  return 0;
}
