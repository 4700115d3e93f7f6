#pragma once

// A list whose rows can be held. While a Hold lives, the list keeps its entries up to date
// (its path, counts and names) but builds no rows for them; when the last Hold ends, the rows
// show the entries of that moment. For a run of changes that no one sees in between, such as a
// scan that passes through many folders within one handler: nothing is drawn or delivered
// meanwhile, so rows built for the folders passed through would only be thrown away.
class RowHolder
{
public:
    class Hold
    {
    public:
        explicit Hold(RowHolder& list) : m_list(list) { ++m_list.m_holds; }
        ~Hold()
        {
            if (--m_list.m_holds == 0 && m_list.m_stale) {
                m_list.m_stale = false;
                m_list.showRows();
            }
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        RowHolder& m_list;
    };

protected:
    RowHolder() = default;
    ~RowHolder() = default;
    RowHolder(const RowHolder&) = delete;
    RowHolder& operator=(const RowHolder&) = delete;

    // Whether the rows wait for the end of a hold: then they are shown when it ends, else the
    // caller shows them now.
    bool rowsHeld()
    {
        m_stale = m_stale || m_holds > 0;
        return m_holds > 0;
    }
    // Builds the rows from the entries as they are.
    virtual void showRows() = 0;

private:
    int m_holds = 0;
    bool m_stale = false;
};
