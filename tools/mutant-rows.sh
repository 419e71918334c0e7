# The rows of tools/mutants.txt and tools/mutants-windows.txt, for the scripts that source this:
# NAME, FILE, the text to change and what it becomes, separated by tabs; "⏎" stands for a line
# break.

# Sets the variable named VAR to FILE's text, final line breaks included (a command
# substitution alone would drop them).
read_file_text() {
  local -n into=$1
  into=$(cat "$2"; echo x)
  into=${into%x}
}

# True when OLD ("⏎" for a line break) occurs exactly once in TEXT.
occurs_once() {
  local text=$1 old=${2//⏎/$'\n'} rest
  [[ -n $old && $text == *"$old"* ]] || return 1
  rest=${text#*"$old"}
  [[ $rest != *"$old"* ]]
}

# Replaces the one place of OLD in FILE by NEW.
mutate() {
  local file=$1 old=${2//⏎/$'\n'} new=${3//⏎/$'\n'} text
  read_file_text text "$file"
  occurs_once "$text" "$2" || return 1
  printf '%s' "${text/"$old"/"$new"}" >"$file"
}
