// Binders of the codec modules TAudioCodec uses besides QCELP.  Each init
// function loads its module from the program's folder and returns 1 when it
// bound the module now, 0 when it was bound already or cannot be bound (a
// module lacking any procedure is not bound).  Each finish function returns
// 0 when the module is not bound, else non-zero after freeing it.  Binding is
// process-wide and meant for one thread while no codec of that module runs.
#pragma once

#include <string>

int initMP3DECDLL();
int finishMP3DECDLL();
int initMP3ENCDLL();
int finishMP3ENCDLL();
int initGSMDLL();
int finishGSMDLL();
int initQMAudioDLL();
int finishQMAudioDLL();
int initKtxAWDLL();
int finishKtxAWDLL();
int initSX5363DLL();
int finishSX5363DLL();

namespace tonmere {
// Folder the binders load from (empty: the program's own folder).
void setCodecModuleFolder(const std::string& folder);
}  // namespace tonmere
