#!/bin/sh
# carry-roots.sh OLD SYSTEM LOCAL
# Up to 0.26 the probe's trusted roots were lib/rootstore, a copy of the
# system's CA bundle that the operator appended their own roots to. The
# probe now reads the system's bundle itself, and the operator's own roots
# from a file of their own. This appends to LOCAL every certificate of the
# old copy OLD that is neither in the system's bundle SYSTEM nor in LOCAL
# already, and prints the subject of each, one per line. Run by the
# installation step (cmake/operator_file.cmake) and by the Debian package's
# postinst, which has this body as a function.
rz_old=$1
rz_system=$2
rz_local=$3
set --
for rz_known in "$rz_system" "$rz_local"; do
  if [ -r "$rz_known" ]; then set -- "$@" "$rz_known"; fi
done
# A certificate is known by its base64 body, whatever its line breaks. Each
# one carried is also written alone to the scratch directory, for its
# subject.
rz_scratch=$(mktemp -d)
awk -v old="$rz_old" -v scratch="$rz_scratch" '
  /^-----BEGIN CERTIFICATE-----/ { inside = 1; body = ""; text = $0 "\n"; next }
  inside {
    text = text $0 "\n"
    if ($0 ~ /^-----END CERTIFICATE-----/) {
      inside = 0
      if (FILENAME != old) { known[body] = 1 }
      else if (!(body in known)) {
        known[body] = 1
        n++
        file = sprintf("%s/%06d.pem", scratch, n)
        printf "%s", text > file
        close(file)
      }
    } else {
      gsub(/[ \t\r]/, ""); body = body $0
    }
  }' "$@" "$rz_old"
for rz_cert in "$rz_scratch"/*.pem; do
  [ -f "$rz_cert" ] || continue
  (umask 022 && cat "$rz_cert" >>"$rz_local")
  openssl x509 -noout -subject -nameopt oneline -in "$rz_cert" 2>/dev/null | sed 's/^subject= *//' |
    grep . || echo "a CERTIFICATE block that does not parse"
done
rm -rf "$rz_scratch"
