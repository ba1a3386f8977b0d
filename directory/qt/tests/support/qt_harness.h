// What the Qt tests share: the application on the main thread, the
// catalogue and resource folder, and helpers that answer a dialog when it
// shows and run a call on another thread while the GUI thread serves it.
#pragma once

#include <QtWidgets/QDialog>

#include <functional>
#include <string>

#include "foundation/wqtypes.h"

namespace qttest {

// The folder of the shipped forms and images.
std::wstring ResourceFolder();
// Opens the built English catalogue with the given resource folder.
void OpenCatalogue(const std::wstring& resourceFolder);

// Calls answer (from the GUI thread's event loop) with the next dialog of
// class T that is shown, once.
void OnNextShown(const char* className, std::function<void(QDialog*)> answer);

// Runs work on a new thread while the main thread runs its event loop, and
// returns work's result; a generous bound only guards against a hang.
HRESULT RunOnWorker(const std::function<HRESULT()>& work);

// Events of type 1000 delivered since the program started.
int CreationEventsSeen();

}  // namespace qttest
