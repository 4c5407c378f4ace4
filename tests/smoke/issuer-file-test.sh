#!/usr/bin/env bash
# The configure-time check of issuer files: a fresh development issuer passes, and each kind of
# fault is refused with a message that names the key and what is wrong.
#
#   issuer-file-test.sh SOURCE_DIR WORK_DIR
set -uo pipefail

source_dir=$1
work=$2/issuer-file-test
rm -rf "$work"
mkdir -p "$work"
"$source_dir/scripts/make-dev-issuer" "$work/good" || { echo "cannot make a development issuer"; exit 1; }
good=$work/good/issuer.txt

passed=0 failed=0

# check NAME EXPECTED-TEXT SED-SCRIPT: applies the edit to a copy of the good file (kept beside
# it, so that the key paths still resolve) and expects the checker's output to contain the text.
check() {
    local name=$1 expected=$2 edit=$3
    local file=$work/good/case.txt output
    sed -e "$edit" "$good" >"$file"
    # CMake wraps its messages: compare with the line breaks and indents taken out.
    output=$(cmake -DYENT_CHECK_ISSUER_FILE="$file" -P "$source_dir/cmake/YentIssuerFile.cmake" 2>&1 |
        tr -s ' \n' '  ')
    if [[ $output == *"$expected"* ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s: expected "%s", got:\n%s\n' "$name" "$expected" "$output"
    fi
}

other_x=$(openssl rand -hex 32)
check "a development issuer" "is valid" ""
check "comments and blank lines" "is valid" '1i\
\
   # a comment\
'
check "no private keys" "is valid" '/_private_pem/d'
check "missing field" "master_key is missing" '/^master_key/d'
check "short key" "master_key must be 16 bytes (32 hexadecimal digits), not 31" 's/^\(master_key = \).\(.*\)/\1\2/'
check "not hex" "product_tag must be hexadecimal" 's/^\(product_tag = \)../\1zz/'
check "zero vendor id" "vendor_id must not be zero" 's/^vendor_id = .*/vendor_id = 0x0000/'
check "id over 16 bits" "product_id must be a 16-bit" 's/^product_id = .*/product_id = 0x12345/'
check "id in decimal" "vendor_id must be a 16-bit" 's/^vendor_id = .*/vendor_id = 4660/'
check "even exponent" "maker_rsa_exponent must be odd" 's/^maker_rsa_exponent = .*/maker_rsa_exponent = 0x10000/'
check "exponent 1" "maker_rsa_exponent must be odd and greater than 1" 's/^maker_rsa_exponent = .*/maker_rsa_exponent = 0x1/'
check "exponent over 32 bits" "maker_rsa_exponent must fit in 32 bits" 's/^maker_rsa_exponent = .*/maker_rsa_exponent = 0x100000001/'
check "short modulus" "maker_rsa_modulus is not an odd 1024-bit modulus" 's/^\(maker_rsa_modulus = \)./\10/'
check "unknown key" "colour (line 12) is not a known key" '$a\
colour = blue'
check "key given twice" "product_tag (line 12) is given twice" '$a\
product_tag = 000000000000000000000000'
check "not key = value" "line 12 is not 'key = value'" '$a\
just words'
check "missing key file" "maker_rsa_private_pem names" 's/^maker_rsa_private_pem = .*/maker_rsa_private_pem = absent.pem/'
check "one key file only" "maker_sm2_private_pem is missing" '/^maker_sm2_private_pem/d'
check "key file of the other algorithm" "maker_rsa_private_pem is not the private half" \
    's/^maker_rsa_private_pem = .*/maker_rsa_private_pem = maker-sm2.pem/'
check "private SM2 key of another point" "maker_sm2_private_pem is not the private half" \
    "s/^maker_sm2_public_x = .*/maker_sm2_public_x = $other_x/"

echo "$passed passed, $failed failed"
((failed == 0))
