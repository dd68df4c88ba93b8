#!/usr/bin/env bash
# make-doc-samples.sh BUILD_DIR
# The samples of the check's output in the README, docs/check.md and the
# manual page, made again from real runs: the check rows of BUILD_DIR's
# suite named below keep their runs' records, which go to docs/samples/
# with the test hosts named node1, node2, ... and the run's folder in /tmp.
# tests/check/test_samples.py holds every sample in the documents to what
# the check prints of its record now.
set -eu

build=$(cd "${1:?usage: make-doc-samples.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
cases=(healthy-login inbound-firewall slow-host shared-address-cure)
records=$(mktemp -d)
trap 'rm -rf "$records"' EXIT

pattern="^check\\.(install|uninstall|$(
  IFS='|'
  echo "${cases[*]}"
))\$"
CHECK_RECORD_DIR=$records ctest --test-dir "$build" -R "$pattern" --output-on-failure
for case in "${cases[@]}"; do
  sed -E -e 's/mh[0-9a-f]{8}-h([0-9]+)/node\1/g' \
    -e "s#$build/tests/scratch/check-verdict\\.[A-Za-z0-9]+/#/tmp/#g" \
    -e "s#$build/tests/installed#/usr#g" -e "s#$top/tests/lib/##g" \
    "$records/$case.json" >"$top/docs/samples/$case.json"
  echo "docs/samples/$case.json"
done
/usr/bin/python3 "$top/tests/check/test_documents.py"
echo "the samples in README.md, docs/check.md and man/mpi-hello-check.1, made again"
