// Control, menu and message numbers of the converter's main dialog.
#pragma once

#include "platform/types.h"

namespace kobalt {

// Controls of the main dialog.
enum ControlId : int {
  IDC_INPUT = 1000,
  IDC_BROWSE_INPUT = 1001,
  IDC_PROGRESS = 1002,
  IDC_OUTPUT = 1003,
  IDC_BROWSE_OUTPUT = 1004,
  IDC_START = 1005,
  IDC_STOP = 1006,
  IDC_MAIL = 1007,
  IDC_DOWNLOAD = 1009,
  IDC_STREAMING = 1010,
  IDC_SIZE_M = 1011,
  IDC_SIZE_L = 1012,
  IDC_SIZE_S = 1013,
  IDC_STATUS = 1014,
  IDC_INDICATOR_V = 1025,
  IDC_INDICATOR_A = 1026,
  IDC_QUALITY = 1031,
  IDC_QUALITY_LABEL0 = 1032,
  IDC_QUALITY_LABEL2 = 1033,
  IDC_NOSOUND = 1034,
  IDC_QUALITY_LABEL1 = 1041,
  // progress dialog of the QuickTime import
  IDC_QT_PROGRESS = 1002,
  IDC_QT_CANCEL = 1042,
  // About box
  IDC_ABOUT_VERSION = 1016,
  IDC_ABOUT_NOTICE = 1017,
  IDC_ABOUT_PRODUCT = 1018,
};

// The string table (texts.h); tooltips are kept under their controls' ids.
enum StringId : int {
  IDS_APP_TITLE = 103,
  IDS_INPUT_FILTER = 105,
  IDS_OUTPUT_FILTER = 106,
  IDS_INPUT_DIALOG_TITLE = 107,
  IDS_OUTPUT_DIALOG_TITLE = 108,
  IDS_DONE_STATUS = 109,
  IDS_DONE_MESSAGE = 110,
  IDS_STOPPED_STATUS = 111,
  IDS_STOPPED_MESSAGE = 112,
  IDS_COPYRIGHT = 113,
  IDS_PREFIX_ADDED = 114,
};

// Menu items.
enum MenuId : int {
  ID_FILE_INPUT = 32771,
  ID_FILE_OUTPUT = 32772,
  ID_FILE_EXIT = 32774,
  ID_CONV_START = 32775,
  ID_CONV_STOP = 32776,
  ID_HELP_ABOUT = 32778,
  ID_USE_DOWNLOAD = 32779,
  ID_USE_STREAMING = 32780,
  ID_USE_MAIL = 32781,
  ID_SIZE_M = 32782,
  ID_SIZE_L = 32783,
  ID_SIZE_S = 32784,
  ID_TOOL_PLAYER = 32785,
  ID_NOSOUND = 32787,
  ID_QUALITY0 = 32788,
  ID_QUALITY1 = 32789,
  ID_QUALITY2 = 32790,
};

// Notices the dialog receives from the pipeline.
constexpr UINT WM_GRAPHNOTIFY = 1037;  // the media source
constexpr UINT WM_CONV_PROGRESS = 1038;
constexpr UINT WM_CONV_LIMIT = 1039;
constexpr UINT WM_MP4W_ERROR = 1725;  // the number the job gives the movie writer
// The encoder's and frame buffer's notices, with the numbers the encoder
// library posts (the job checks that they agree).
constexpr UINT KOBALT_WM_VENC_FRAMECODED = WM_USER + 201;   // 1225
constexpr UINT KOBALT_WM_VENC_PARAMERROR = WM_USER + 202;   // 1226
constexpr UINT KOBALT_WM_VENC_FRAMELOADED = WM_USER + 401;  // 1425

}  // namespace kobalt
