// What the encrypted container lends the layers below it. Programs that link
// the container call this once at start-up.
#pragma once

void WQYFS_RegisterServices();
