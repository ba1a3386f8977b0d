#!/bin/sh
# Makes summary.doc from summary.fodt with LibreOffice (package
# libreoffice-writer-nogui): a Word 97 file whose two summary-information
# property sets LibreOffice wrote. Run in this folder.
set -e
home=$(mktemp -d)
HOME=$home soffice --headless --convert-to doc:"MS Word 97" summary.fodt
rm -rf "$home"
